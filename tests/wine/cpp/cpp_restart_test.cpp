// The C++ API against a vexa-sim that restarts under a client that keeps its
// process and, once a call throws, makes a new Connection until one is made,
// as a long-running bot does. The simulator runs in a process of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator.h"
#include "support.h"
#include "vesperline.hpp"

using std::chrono::milliseconds;
using testing_support::InstallDir;
using tools_testing::Simulator;
using vesperline::Connection;
using vesperline::Error;
using vesperline::Result;
using vesperline::Stream;

namespace {

// The library's lines on standard error since the last take().
class ErrorLines {
public:
    ErrorLines() {
        vesperline::route_lines([this](Stream stream, std::string_view line) {
            std::lock_guard<std::mutex> hold(lock_);
            if (stream == Stream::error) lines_.emplace_back(line);
        });
    }
    ~ErrorLines() { vesperline::lines_to_standard_streams(); }
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(lines_);
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

std::unique_ptr<Simulator> start_simulator(const InstallDir& dir) {
    auto sim = std::make_unique<Simulator>(dir, std::vector<std::wstring>{});
    EXPECT_TRUE(sim->ready()) << sim->log();
    return sim;
}

// A Connection, with the deadline when there is one.
std::optional<Connection> connect(const InstallDir& dir, milliseconds deadline) {
    try {
        if (deadline.count() == 0) return std::optional<Connection>(std::in_place, dir.path(), 0);
        return std::optional<Connection>(std::in_place, dir.path(), 0, deadline);
    } catch (const Error& error) {
        EXPECT_EQ(error.result(), Result::no_connection) << error.what();
        return std::nullopt;
    }
}

// Calls failed while the services were down, through both bindings, and a
// Connection was tried meanwhile: each restart is overcome by the next
// Connection, the fifth as the first.
void reconnect_through_restarts(milliseconds deadline) {
    InstallDir dir;
    ErrorLines lines;
    std::unique_ptr<Simulator> sim = start_simulator(dir);
    std::optional<Connection> connection = connect(dir, deadline);
    ASSERT_TRUE(connection) << testing::PrintToString(lines.take());
    for (int restart = 1; restart <= 5; ++restart) {
        SCOPED_TRACE(testing::Message() << "restart " << restart);
        ASSERT_NO_THROW((void)connection->capture());
        ASSERT_NO_THROW(connection->key_press(vesperline::key::back));

        sim.reset();
        try {
            (void)connection->capture();
            ADD_FAILURE() << "a capture with the services down";
        } catch (const Error& error) {
            EXPECT_EQ(error.result(), Result::rpc_failed) << error.what();
        }
        try {
            connection->key_down(vesperline::key::back);
            ADD_FAILURE() << "a key press with the services down";
        } catch (const Error& error) {
            EXPECT_EQ(error.result(), Result::rpc_failed) << error.what();
        }
        connection.reset();
        lines.take();
        EXPECT_FALSE(connect(dir, deadline));
        EXPECT_EQ(lines.take(),
                  std::vector<std::string>{"vexa_open rpc error: 1722 when get width&height on connect"});

        sim = start_simulator(dir);
        connection = connect(dir, deadline);
        ASSERT_TRUE(connection) << testing::PrintToString(lines.take());
    }
    EXPECT_NO_THROW(connection->text("hi"));
    EXPECT_TRUE(sim->wait_for_line("instance 0: text \"hi\"")) << sim->log();
}

TEST(EmulatorRestarted, AClientThatMakesANewConnectionAfterAFailureIsServedAfterEveryRestart) {
    for (milliseconds deadline : {milliseconds(0), milliseconds(5000)}) {
        SCOPED_TRACE(testing::Message() << "deadline " << deadline.count() << " ms");
        reconnect_through_restarts(deadline);
    }
}

}  // namespace
