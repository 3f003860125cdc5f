// The handle log told by role: "create event 3" becomes "create read event" for
// a handle the test has named, so that a test shows which objects of a
// connection exist and in which order they come and go, whatever numbers the
// simulated platform gave them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/conn_state.h"
#include "sim/sim.h"

namespace sim {

// "event 3" -> "read event".
typedef std::map<std::string, std::string> Roles;

struct Role {
    const char* name;
    const char* kind;   // as HandleLog names it
};

// What the open creates, in the order it creates them: the lock, the two
// transfer events, the port, then the reader's wake event, with quiet waits its
// two signals, and last the reader thread.
inline std::vector<Role> OpenOrder(bool quiet)
{
    std::vector<Role> order = {{"lock", "mutex"}, {"read event", "event"}, {"write event", "event"},
                               {"port", "port"}, {"wake event", "event"}};
    if (quiet) {
        order.push_back({"kick event", "event"});
        order.push_back({"data event", "event"});
    }
    order.push_back({"reader", "thread"});
    return order;
}

// The roles of the handles an open connection holds, read from the connection state.
inline Roles ConnectionRoles()
{
    const std::pair<PlatHandle, const char*> held[] = {
        {hRxMutex, "lock"},        {osRead.hEvent, "read event"}, {osWrite.hEvent, "write event"},
        {nComDev, "port"},         {hRxWake, "wake event"},       {hRxKick, "kick event"},
        {hRxData, "data event"},   {hCommWatchThread, "reader"},
    };
    Roles roles;
    for (const auto& h : held) {
        const std::string id = HandleId(h.first);
        if (!id.empty()) {
            roles[id] = h.second;
        }
    }
    return roles;
}

// Roles for the handles created in log[from..], taken in turn from `order`: for
// an open that failed part-way, whose objects are gone from the connection
// state. A handle whose kind is not the one its turn expects gets no role.
inline Roles RolesInCreationOrder(const std::vector<std::string>& log, size_t from, const std::vector<Role>& order)
{
    Roles roles;
    size_t next = 0;
    for (size_t i = from; i < log.size() && next < order.size(); ++i) {
        if (log[i].compare(0, 7, "create ") != 0) {
            continue;
        }
        const std::string id = log[i].substr(7);
        if (id.compare(0, id.find(' '), order[next].kind) == 0) {
            roles[id] = order[next].name;
        }
        ++next;
    }
    return roles;
}

// log[from..] with each named handle shown by its role ("close port"); others as they stand.
inline std::vector<std::string> ByRole(const std::vector<std::string>& log, const Roles& roles, size_t from = 0)
{
    std::vector<std::string> out;
    for (size_t i = from; i < log.size(); ++i) {
        const size_t space = log[i].find(' ');
        const auto it = space == std::string::npos ? roles.end() : roles.find(log[i].substr(space + 1));
        out.push_back(it == roles.end() ? log[i] : log[i].substr(0, space + 1) + it->second);
    }
    return out;
}

// "create <role>" for each of `order`.
inline std::vector<std::string> Created(const std::vector<Role>& order)
{
    std::vector<std::string> out;
    for (const Role& r : order) {
        out.push_back(std::string("create ") + r.name);
    }
    return out;
}

// "close <role>" for each name.
inline std::vector<std::string> Closed(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const std::string& n : names) {
        out.push_back("close " + n);
    }
    return out;
}

// What the close releases, in order: the reader and its events once it has
// ended, then the lock, the two transfer events and the port.
inline std::vector<std::string> CloseOrder(bool quiet)
{
    std::vector<std::string> names = {"reader", "wake event"};
    if (quiet) {
        names.push_back("kick event");
        names.push_back("data event");
    }
    for (const char* n : {"lock", "read event", "write event", "port"}) {
        names.push_back(n);
    }
    return Closed(names);
}

}  // namespace sim
