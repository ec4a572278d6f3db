// SPDX-License-Identifier: Apache-2.0
// kovapelnotify: the system-log line (the test copy sends it to "dev-log" in its working
// folder instead of /dev/log, so a test listens there), and the command of the platform
// settings run with the three arguments as they came.
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "appliance_support.h"

using namespace appliancetest;

namespace {

const std::string kNotify = KOVA_TEST_NOTIFY;
const std::vector<std::string> kArgs = {"@administrators", "Auto-mount",
                                        "Unable to mount all folders automatically."};

class NotifyTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        settings_ = path("platform.conf");
        writeFile(settings_, "[platform]\nexec timeout=30\n");
    }
    void TearDown() override
    {
        if (log_ >= 0)
            close(log_);
        TempDirTest::TearDown();
    }
    // A socket at the test copy's log path, as syslog daemons listen on /dev/log (most with
    // a datagram socket, some with a stream one).
    void listen(int type = SOCK_DGRAM)
    {
        log_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        ASSERT_GE(log_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string at = path("dev-log");
        ASSERT_LT(at.size(), sizeof addr.sun_path);
        strcpy(addr.sun_path, at.c_str());
        ASSERT_EQ(0, bind(log_, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        if (type == SOCK_STREAM) {
            ASSERT_EQ(0, ::listen(log_, 4));
        }
    }
    // Every line the log socket received.
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        char buf[65536];
        ssize_t got;
        while ((got = recv(log_, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            out.emplace_back(buf, static_cast<size_t>(got));
        return out;
    }
    Result notify(const std::vector<std::string> &args = kArgs)
    {
        return run(kNotify, args, {"KOVA_PLATFORM_CONF=" + settings_}, dir_);
    }
    // A command that writes its arguments, one a line, into "args".
    std::string recorder()
    {
        const std::string script = path("recorder");
        writeFile(script,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path("args") +
                      "'\n",
                  0755);
        return script;
    }

    std::string settings_;
    int log_ = -1;
};

TEST_F(NotifyTest, WritesOneAlertLineNamedKovapelnotify)
{
    listen();
    const Result r = notify();
    EXPECT_EQ(0, r.status) << r.output;
    const std::vector<std::string> got = received();
    ASSERT_EQ(1u, got.size());
    // Priority 9: facility user, level alert.
    EXPECT_EQ("<9>", got[0].substr(0, 3));
    const std::string tail = " kovapelnotify[";
    ASSERT_NE(std::string::npos, got[0].find(tail)) << got[0];
    const std::string line =
        "]: [@administrators] Auto-mount: Unable to mount all folders automatically.";
    ASSERT_GE(got[0].size(), line.size());
    EXPECT_EQ(line, got[0].substr(got[0].size() - line.size())) << got[0];
}

TEST_F(NotifyTest, StreamLogSocketGetsTheLineEndedByANul)
{
    listen(SOCK_STREAM);
    EXPECT_EQ(0, notify().status);
    const int conn = accept4(log_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(conn, 0);
    char buf[4096];
    const ssize_t got = recv(conn, buf, sizeof buf, 0);
    close(conn);
    ASSERT_GT(got, 0);
    const std::string packet(buf, static_cast<size_t>(got));
    EXPECT_EQ("<9>", packet.substr(0, 3));
    const std::string end = "Unable to mount all folders automatically.";
    EXPECT_EQ(end + '\0', packet.substr(packet.size() - end.size() - 1)) << packet;
}

TEST_F(NotifyTest, FieldsCannotStartALogLineOfTheirOwn)
{
    listen();
    EXPECT_EQ(0, notify({"@administrators\n<1>forged", "T\ritle", "one\ntwo\x7f"}).status);
    const std::vector<std::string> got = received();
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].find("[@administrators <1>forged] T itle: one two "))
        << got[0];
}

TEST_F(NotifyTest, WithoutSystemLogTheLineGoesToStandardErrorAndTheStatusSaysSo)
{
    const Result r = notify();
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos,
              r.output.find("[@administrators] Auto-mount: Unable to mount all folders"))
        << r.output;
}

TEST_F(NotifyTest, CommandOfTheSettingsGetsTheThreeArgumentsInOrderWithoutAShell)
{
    listen();
    writeFile(settings_, "[platform]\nnotify command=" + recorder() + "\n");
    const std::vector<std::string> args = {"@administrators", "Two words; $(touch x)", "--help"};
    const Result r = notify(args);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(args, lines(readFile(path("args"))));
    EXPECT_NE(0, access(path("x").c_str(), F_OK));
    EXPECT_EQ(1u, received().size());
}

TEST_F(NotifyTest, StatusSaysWhetherTheCommandWorked)
{
    struct Case {
        std::string settings;
        int status;
    } const cases[] = {
        {"[platform]\nexec timeout=30\n", 0}, // no command
        {"", 0},                              // an empty settings file
        {"[platform]\nnotify command=/bin/true\n", 0},
        {"[platform]\nnotify command=/bin/false\n", 2},
        {"[platform]\nnotify command=" + path("missing") + "\n", 2},
        {"[platform]\nnotify command=true\n", 2},     // not an absolute path
        {"[platform\nnotify command=/bin/true\n", 2}, // a malformed settings file
    };
    listen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        writeFile(settings_, c.settings);
        const Result r = notify();
        EXPECT_EQ(c.status, r.status) << r.output;
        // The line is logged whatever becomes of the command.
        EXPECT_EQ(1u, received().size());
    }
}

TEST_F(NotifyTest, WrongNumberOfArgumentsIsAUsageError)
{
    listen();
    EXPECT_EQ(1, notify({"@administrators", "title"}).status);
    EXPECT_EQ(1, notify({"a", "b", "c", "d"}).status);
    EXPECT_TRUE(received().empty());
}

} // namespace
