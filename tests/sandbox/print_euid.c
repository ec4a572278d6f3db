/* SPDX-License-Identifier: Apache-2.0 */
/* Prints the effective user ID it runs with: copied into a test image as a set-user-ID
 * program, it shows whether the mount let the set-user-ID bit count. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("%u\n", (unsigned)geteuid());
    return 0;
}
