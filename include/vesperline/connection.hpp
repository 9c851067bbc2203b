// vesperline/connection.hpp: Connection, a handle of the library's own that disconnects
// itself, made of the parts that call through it.
#ifndef VESPERLINE_CONNECTION_HPP
#define VESPERLINE_CONNECTION_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "capture.hpp"
#include "events.hpp"
#include "functions.hpp"
#include "gestures.hpp"
#include "link.hpp"
#include "lookup.hpp"
#include "search.hpp"

namespace vesperline {
inline namespace v0_2 {

// A connection to one instance. Its calls are those of its parts, one
// concern each: captures and waits (capture.hpp), the image search
// (search.hpp), lookups (lookup.hpp), single events (events.hpp) and
// gestures (gestures.hpp); each calls the library through this
// Connection's Link, its one state.
class Connection : public detail::Captures<Connection>,
                   public detail::Search<Connection>,
                   public detail::Lookup<Connection>,
                   public detail::Events<Connection>,
                   public detail::Gestures<Connection> {
public:
    // Connects to instance `instance_index` of the emulator installed at
    // `install_path` (a std::filesystem::path: a string literal, a
    // std::wstring or a const wchar_t* all do) with a handle of its own
    // (vexa_open); throws Error(Result::no_connection, "vexa_open") when the
    // library gives no handle. Two Connections to one instance are
    // independent: each has its own deadline, change memory and record of
    // what it pressed, over the instance's one set of bindings and frame
    // section, and destroying one leaves the other working. (A table without
    // vexa_open, of a library before it, connects with vexa_connect, whose
    // handle Connections to one instance then share.) The function table is
    // copied: the one given may go away. A table without one of the functions
    // that every version of the library has (vexa_connect to vexa_input_text)
    // is refused as Error(Result::invalid_argument, "Connection").
    Connection(const std::filesystem::path& install_path, int32_t instance_index,
               const Functions& functions = Functions::linked())
        : link_(functions, install_path, instance_index) {}
    // Connects as above, then gives the connection's calls a deadline, as
    // set_call_timeout does; a deadline that is refused disconnects again
    // before the Error leaves (the destructor runs, the connect having been
    // made by the constructor this one delegates to). The connect itself is
    // bounded only by the library's deadline for new connections,
    // vexa_set_call_timeout(0, ms).
    Connection(const std::filesystem::path& install_path, int32_t instance_index,
               std::chrono::milliseconds call_timeout, const Functions& functions = Functions::linked())
        : Connection(install_path, instance_index, functions) {
        set_call_timeout(call_timeout);
    }
    // Disconnects. Like the moves, it must not run while another thread is in
    // a call of this Connection, whose members that call still reads.
    ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // The library's handle; 0 once moved from. Every call of a Connection
    // moved from throws Error(Result::no_connection) from its C function
    // ("the Connection was moved from") and calls nothing.
    [[nodiscard]] int32_t handle() const noexcept { return link_.handle(); }
    // False once moved from.
    [[nodiscard]] bool connected() const noexcept { return link_.handle() != 0; }

    // Gives every later call of this connection a deadline (0: none, as at
    // connect): a call that has not come back within it throws
    // Error(Result::timed_out) from its C function, and the thread goes on
    // (the library lets the late call end on its own). Over
    // vexa_set_call_timeout, so it holds for the library's handle, this
    // Connection's own. A negative timeout, one beyond
    // 2^31 - 1 ms, or a table without vexa_set_call_timeout (a library of
    // before the deadline) is refused as Result::invalid_argument.
    void set_call_timeout(std::chrono::milliseconds timeout) { link_.set_call_timeout(timeout); }
    // The deadline this Connection set; 0 for none.
    [[nodiscard]] std::chrono::milliseconds call_timeout() const noexcept { return link_.call_timeout(); }

private:
    template <class>
    friend class detail::Captures;
    template <class>
    friend class detail::Search;
    template <class>
    friend class detail::Lookup;
    template <class>
    friend class detail::Events;
    template <class>
    friend class detail::Gestures;

    detail::Link link_;
};

}  // namespace v0_2
}  // namespace vesperline

#endif
