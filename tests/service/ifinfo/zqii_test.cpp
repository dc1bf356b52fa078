// The interface-information library in a namespace of its own: its records
// and best interfaces against iproute2, and its address-change clients.
#include "service/ifinfo/zqii.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "platform/sync/sync.h"
#include "tests/platform/iphlp/net_fixture.h"

using qtest::addr_of;
using qtest::ip_json;
using qtest::mask_of;
using qtest::text_of;
using qtest::wait_until;

namespace {

class ZqiiTest : public qtest::NetFixture {};

// Counts the threads of this process: /proc/self/task has one directory per thread, besides "."
// and "..". Returns 0 if it cannot be opened.
int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

sockaddr_in sin_of(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr_of(text);
  return a;
}

// The best interface toward each destination is the source `ip route get`
// names; 192.0.2.1 has no route.
void expect_route_get_answers(std::initializer_list<const char*> destinations) {
  for (const char* dest : destinations) {
    sockaddr_in to = sin_of(dest), local{};
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its zqii_stop.
    ASSERT_EQ(zqii_get_interface_to_address(&to, &local), 0) << dest;
    EXPECT_EQ(text_of(local.sin_addr.s_addr), ip_json(std::string("route get ") + dest).at(0).at("prefsrc"));
  }
  sockaddr_in to = sin_of("192.0.2.1"), local{};
  // -2 means that no route was found; a library that is not started answers -1 instead.
  EXPECT_EQ(zqii_get_interface_to_address(&to, &local), -2);
}

// A client that counts its calls and can be held inside its callback.
struct Client {
  // Atomic because the callback writes these on the library's change thread while the test reads
  // them on its own.
  std::atomic<int> calls{0};
  std::atomic<int> last_slot{-1};
  std::atomic<bool> inside{false};
  std::atomic<bool> hold{false};
  // Auto-reset: each successful wait uses up the signal, so a second wait needs a second call of
  // the client.
  plat::HANDLE called = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  // Manual-reset: once set it stays open, so later calls pass straight through even while hold is
  // still true.
  plat::HANDLE gate = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr);
  ~Client() {
    plat::close_handle(called);
    plat::close_handle(gate);
  }
  static void cb(int slot, void* arg) {
    auto* c = static_cast<Client*>(arg);
    c->inside = true;
    c->last_slot = slot;
    ++c->calls;
    // Signalled after the slot and the count are stored, so a test woken by it reads the values of
    // this call.
    plat::set_event(c->called);
    // The 30 s limit lets the change thread go on even if a failed test never opens the gate.
    if (c->hold) plat::wait_for_single(c->gate, 30000);
    c->inside = false;
  }
};

// Writes each IPv4 address as one line of text, once from iproute2 and once from the decoded
// records, and compares the two as sets, so the order of the records does not matter.
TEST_F(ZqiiTest, RecordsEqualIproute) {
  in_ns([&] {
    qtest::set_interface_dword(qtest::kD0Guid, "EnableDHCP", 1);
    ASSERT_EQ(zqii_start(0), 0);
    unsigned size = 0;
    // A call without a buffer is the size query: it answers -3 and stores the number of bytes
    // needed.
    ASSERT_EQ(zqii_get_interface_list_ex(nullptr, &size), -3);
    std::vector<unsigned char> buf(size);
    // One byte too few must be refused as well, with the full size written back for the next try.
    unsigned small = size - 1;
    EXPECT_EQ(zqii_get_interface_list_ex(buf.data(), &small), -3);
    EXPECT_EQ(small, size);
    int n = zqii_get_interface_list_ex(buf.data(), &size);

    std::map<std::string, nlohmann::json> links;
    // MTU and hardware address are taken from `ip link`, looked up by name; `ip addr` supplies the
    // index, flags and addresses.
    for (auto& l : ip_json("link")) links[l.at("ifname")] = l;
    std::set<std::string> want, got;
    for (auto& l : ip_json("-4 addr")) {
      std::string name = l.at("ifname");
      std::set<std::string> flags;
      for (auto& f : l.at("flags")) flags.insert(f);
      // Just these four flags are compared; others that iproute2 lists, such as LOWER_UP, are
      // dropped.
      unsigned f = (flags.count("UP") ? ZQII_IF_UP : 0) | (flags.count("BROADCAST") ? ZQII_IF_BROADCAST : 0) |
                   (flags.count("LOOPBACK") ? ZQII_IF_LOOPBACK : 0) | (flags.count("MULTICAST") ? ZQII_IF_MULTICAST : 0);
      std::string descr = name == "d0" ? qtest::kD0Descr : name;
      // The short name is the description up to its first space. Without a space find gives npos
      // and substr keeps the whole text, so "d1" stays "d1"; loopback has none.
      std::string shortname = name == "lo" ? "" : descr.substr(0, descr.find(' '));
      std::string hw = name == "lo" ? "" : links[name].at("address").get<std::string>();
      for (auto& a : l.at("addr_info")) {
        uint32_t addr = addr_of(a.at("local")), mask = mask_of(a.at("prefixlen"));
        std::string brd = a.contains("broadcast") ? a.at("broadcast").get<std::string>() : text_of(addr | ~mask);
        want.insert(std::to_string(l.at("ifindex").get<unsigned>()) + " " + text_of(addr) + " " + text_of(mask) +
                    " " + brd + " flags " + std::to_string(f) + " mtu " +
                    std::to_string(links[name].at("mtu").get<unsigned>()) + " hw " + hw + " [" + descr + "] [" +
                    shortname + "] dhcp " + (name == "d0" ? "1" : "0"));
      }
    }
    // Fatal on purpose: the loop below reads n records from buf, and a wrong count would take it
    // past the end.
    ASSERT_EQ(n, static_cast<int>(want.size()));
    for (int i = 0; i < n; ++i) {
      zqii_if_record r;
      zqii_record_decode(buf.data() + i * ZQII_REC_SIZE, &r);
      std::string hw;
      for (unsigned k = 0; k < r.hw_len; ++k) {
        char b[4];
        // Every byte but the first gets a leading colon, as iproute2 prints it; ":ff" and its
        // terminator just fill the four chars. An address of length 0 leaves hw empty, as expected
        // for lo.
        snprintf(b, sizeof b, k ? ":%02x" : "%02x", r.hw_addr[k]);
        hw += b;
      }
      got.insert(std::to_string(r.index) + " " + text_of(r.address) + " " + text_of(r.mask) + " " +
                 text_of(r.broadcast) + " flags " + std::to_string(r.flags) + " mtu " + std::to_string(r.mtu) +
                 " hw " + hw + " [" + r.description + "] [" + r.short_name + "] dhcp " + std::to_string(r.dhcp));
    }
    EXPECT_EQ(got, want);
    // The record is byte-exact: the address sits at 564 in network order.
    EXPECT_EQ(buf[ZQII_REC_ADDRESS], 127);
    zqii_stop();
  });
}

TEST_F(ZqiiTest, BestInterfaceEqualsIpRouteGet) {
  in_ns([&] {
    ASSERT_EQ(zqii_start(0), 0);
    ASSERT_EQ(qtest::net_change("route add 172.16.0.0/12 via 10.8.0.1"), 0);
    expect_route_get_answers({"10.9.0.77", "10.8.0.200", "172.20.1.1", "127.0.0.1"});
    zqii_stop();
  });
}

// Windows NT 4: the best interface from the forward table.
TEST_F(ZqiiTest, RouteTableModeFindsTheSameInterfaces) {
  in_ns([&] {
    // The version has to be set before the start, which picks the mode and reports this one by
    // returning 1 instead of 0.
    qtest::set_os_version(4, 0);
    ASSERT_EQ(zqii_start(0), 1);
    ASSERT_EQ(qtest::net_change("route add 172.16.0.0/12 via 10.8.0.1"), 0);
    ASSERT_EQ(qtest::net_change("route add 172.20.0.0/16 via 10.9.0.1"), 0);
    expect_route_get_answers({"10.9.0.77", "10.8.0.200", "172.20.1.1", "172.21.1.1"});
    zqii_stop();
  });
}

TEST_F(ZqiiTest, StartCountsAndTheLastStopJoinsTheChangeThread) {
  in_ns([&] {
    // One cycle first, so that lazily made helpers of other layers exist.
    ASSERT_EQ(zqii_start(0), 0);
    zqii_stop();
    const int before = thread_count();
    ASSERT_EQ(zqii_start(7), 0);
    // A second start, so two stops are needed: the first one below leaves the library usable and
    // the second one ends it.
    ASSERT_EQ(zqii_start(0), 0);
    Client c;
    ASSERT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &c), 0);
    // Polled, because the request may become pending some time after the registration has
    // returned.
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() == 1; }));
    zqii_stop();
    sockaddr_in to = sin_of("10.9.0.77"), local{};
    EXPECT_EQ(zqii_get_interface_to_address(&to, &local), 0);  // still in use
    EXPECT_GT(thread_count(), before);
    // The client is still registered here; the last stop has to cope with that and end the thread
    // that serves it.
    zqii_stop();
    // The change thread is joined; a thread another layer ends on its own
    // (a registry or socket helper winding down) may still be counted.
    EXPECT_TRUE(wait_until([&] { return thread_count() == before; })) << thread_count() << " threads, " << before
                                                                       << " before";
    // After the last stop both lookup and registration answer -1.
    EXPECT_EQ(zqii_get_interface_to_address(&to, &local), -1);
    EXPECT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &c), -1);
  });
}

// A client may stop the library from its callback: the change thread then
// ends by itself, and the library starts again.
TEST_F(ZqiiTest, AStopFromACallbackEndsTheChangeThread) {
  in_ns([&] {
    ASSERT_EQ(zqii_start(0), 0);
    zqii_stop();
    const int before = thread_count();
    ASSERT_EQ(zqii_start(0), 0);
    // Static because stopper must convert to a plain function pointer and therefore cannot capture
    // anything.
    static plat::HANDLE stopped = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
    auto stopper = [](int, void*) {
      // Runs on the change thread itself, which cannot join itself. The event is set after the
      // stop returns, so a stop that blocked here would show as a time-out of the wait below.
      zqii_stop();
      plat::set_event(stopped);
    };
    ASSERT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), stopper, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() == 1; }));
    ASSERT_EQ(qtest::net_change("addr add 10.7.0.2/24 dev d1"), 0);
    ASSERT_EQ(plat::wait_for_single(stopped, 10000), plat::WAIT_OBJECT_0);
    EXPECT_TRUE(wait_until([&] { return thread_count() == before; }));
    ASSERT_EQ(zqii_start(0), 0);
    Client c;
    ASSERT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &c), 0);
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() == 1; }));
    ASSERT_EQ(qtest::net_change("addr del 10.7.0.2/24 dev d1"), 0);
    EXPECT_EQ(plat::wait_for_single(c.called, 10000), plat::WAIT_OBJECT_0);
    zqii_stop();
    // As above: another layer's helper thread may still be ending.
    EXPECT_TRUE(wait_until([&] { return thread_count() == before; })) << thread_count() << " threads, " << before
                                                                       << " before";
  });
}

TEST_F(ZqiiTest, ChangeOfTheWatchedAddressCallsTheClientOnceAndReArmsOnce) {
  in_ns([&] {
    ASSERT_EQ(zqii_start(0), 0);
    Client c;
    // Keeps the callback from returning, so that the state between the call and the new request
    // can be observed.
    c.hold = true;
    ASSERT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &c), 0);
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() == 1; }));
    ASSERT_EQ(qtest::net_change("addr add 10.7.0.2/24 dev d1"), 0);
    ASSERT_EQ(plat::wait_for_single(c.called, 10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(c.last_slot, 0);
    // While the client runs, its request is used up and not yet made again.
    EXPECT_EQ(zqii_pending_requests(), 0u);
    // The gate stays open from here on, so the second call below is not held.
    plat::set_event(c.gate);
    // Waits for at least one and then checks for exactly one: a request made twice would show as 2
    // in the check instead of as a time-out.
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() >= 1; }));
    EXPECT_EQ(zqii_pending_requests(), 1u);
    ASSERT_EQ(qtest::net_change("addr del 10.7.0.2/24 dev d1"), 0);
    ASSERT_EQ(plat::wait_for_single(c.called, 10000), plat::WAIT_OBJECT_0);
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() >= 1; }));
    EXPECT_EQ(zqii_pending_requests(), 1u);
    EXPECT_EQ(c.calls, 2);
    // The result is the slot that was freed, here 0, and not a plain success code. The removal
    // also withdraws the pending request.
    EXPECT_EQ(unregister_inter2addr_change_client(addr_of("10.7.0.9"), &c), 0);
    EXPECT_EQ(zqii_pending_requests(), 0u);
    zqii_stop();
  });
}

TEST_F(ZqiiTest, RemovalWaitsForTheRunningCallback) {
  in_ns([&] {
    ASSERT_EQ(zqii_start(0), 0);
    Client c;
    c.hold = true;
    ASSERT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &c), 0);
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() == 1; }));
    ASSERT_EQ(qtest::net_change("addr add 10.7.0.2/24 dev d1"), 0);
    ASSERT_EQ(plat::wait_for_single(c.called, 10000), plat::WAIT_OBJECT_0);
    // On a thread of its own because the removal blocks until the callback returns, and the
    // callback is waiting for the gate that this thread opens further down.
    auto removal = std::async(std::launch::async,
                              [&] { return unregister_inter2addr_change_client(addr_of("10.7.0.9"), &c); });
    // Still blocked after 200 ms, which shows that the removal is waiting for the client.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(c.inside);
    plat::set_event(c.gate);
    EXPECT_EQ(removal.get(), 0);
    EXPECT_FALSE(c.inside);  // the client may now free its argument
    // The entry is gone, so a second removal finds nothing and answers -1.
    EXPECT_EQ(unregister_inter2addr_change_client(addr_of("10.7.0.9"), &c), -1);
    zqii_stop();
  });
}

TEST_F(ZqiiTest, TheTableHolds256ClientsAndEachIsCalled) {
  in_ns([&] {
    ASSERT_EQ(zqii_start(0), 0);
    // Held by pointer so that each Client keeps its address while the vector grows; the library is
    // given that address as the callback argument.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < ZQII_MAX_CLIENTS; ++i) {
      clients.push_back(std::make_unique<Client>());
      // All clients watch the same address and differ in their argument; the pair of both names
      // the entry when it is removed.
      ASSERT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, clients.back().get()), 0) << i;
    }
    Client extra;
    EXPECT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &extra), -1);  // the 257th
    EXPECT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, clients[5].get()), -1);  // twice
    ASSERT_TRUE(wait_until([] { return zqii_pending_requests() == ZQII_MAX_CLIENTS; }));
    ASSERT_EQ(qtest::net_change("addr add 10.7.0.2/24 dev d1"), 0);
    // More clients than one wait holds: the last ones are called too.
    ASSERT_TRUE(wait_until([&] {
      for (auto& c : clients)
        if (c->calls == 0) return false;
      return true;
    }));
    // Slots were handed out in order of registration, so client 200 sits in slot 200.
    EXPECT_EQ(clients[200]->last_slot, 200);
    // Freeing a slot makes room again, in that slot.
    EXPECT_EQ(unregister_inter2addr_change_client(addr_of("10.7.0.9"), clients[100].get()), 100);
    // Registration returns 0 whichever slot it takes; the reuse of slot 100 shows in the result of
    // the removal that follows.
    EXPECT_EQ(register_inter2addr_change_client(addr_of("10.7.0.9"), Client::cb, &extra), 0);
    EXPECT_EQ(unregister_inter2addr_change_client(addr_of("10.7.0.9"), &extra), 100);
    // 255 clients are still registered, so the stop has to come before the vector destroys them.
    zqii_stop();
  });
}

}  // namespace
