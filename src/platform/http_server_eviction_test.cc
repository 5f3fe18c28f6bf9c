#include "platform/http_server_eviction.h"

#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norv::http_server {
namespace {

TEST(ConnectionCap, LeavesTheReserveToTheRestOfTheProcess) {
  const std::vector<std::pair<uint64_t, size_t>> cases = {
      {0, 1},
      {DESCRIPTOR_RESERVE, 1},
      {DESCRIPTOR_RESERVE + 1, 1},
      {40, 40 - DESCRIPTOR_RESERVE},
      {100, 100 - DESCRIPTOR_RESERVE},
      {MAX_CONNECTIONS + DESCRIPTOR_RESERVE, MAX_CONNECTIONS},
      {1024, MAX_CONNECTIONS},
      {std::numeric_limits<uint64_t>::max(), MAX_CONNECTIONS},
  };
  for (const auto& [limit, cap] : cases) EXPECT_EQ(connection_cap(limit), cap) << "limit " << limit;
}

/// Connections on socket pairs, so that a test can put bytes into one's socket as its client.
class Table : public ::testing::Test {
 protected:
  ~Table() override {
    owned.clear();
    for (int fd : clients) close(fd);
  }

  /// A connection accepted `age` ago; returns it and its client's end.
  Conn& add(std::chrono::seconds age) {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    owned.push_back(std::make_unique<Conn>(ends[0], options.max_body, open));
    clients.push_back(ends[1]);
    owned.back()->accepted(now - age, options);
    return *owned.back();
  }
  int client_of(const Conn& c) {
    for (size_t i = 0; i < owned.size(); ++i)
      if (owned[i].get() == &c) return clients[i];
    return -1;
  }

  /// The connections in the order they are given up, until none may go.
  std::vector<std::string> order_given_up(const std::vector<std::pair<const Conn*, std::string>>& names) {
    std::vector<std::string> out;
    while (Conn* c = connection_to_give_up(owned)) {
      for (const auto& [conn, name] : names)
        if (conn == c) out.push_back(name);
      for (auto& slot : owned)
        if (slot.get() == c) slot.reset();
      if (out.size() > names.size()) break;
    }
    return out;
  }

  const Clock::time_point now = Clock::now();
  Options options;
  std::atomic<size_t> open{0};
  std::vector<std::unique_ptr<Conn>> owned;
  std::vector<int> clients;
};

TEST_F(Table, WaitingConnectionsGoFirstAndARequestThatHasArrivedNever) {
  Conn& fresh_old = add(std::chrono::seconds(9));
  Conn& fresh_new = add(std::chrono::seconds(1));
  Conn& receiving = add(std::chrono::seconds(5));
  receiving.received("GET / HTTP/1.1\r\nX-Slow: ", now - std::chrono::seconds(4), options);
  // Kept alive after a reply sent just now: younger than all, yet the first to go.
  Conn& between = add(std::chrono::seconds(20));
  between.reply_sent(now, options);
  Conn& between_older = add(std::chrono::seconds(30));
  between_older.reply_sent(now - std::chrono::seconds(2), options);
  // Its whole request sits in its socket, not yet read: oldest of all, and never given up.
  Conn& arrived = add(std::chrono::seconds(60));
  const std::string request = "GET /v1/agent/status HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(client_of(arrived), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Part of a request read, the rest waiting in its socket.
  Conn& completing = add(std::chrono::seconds(50));
  completing.received("GET / HTTP/1.1\r\n", now - std::chrono::seconds(50), options);
  ASSERT_EQ(send(client_of(completing), "\r\n", 2, 0), 2);
  Conn& sending = add(std::chrono::seconds(40));
  sending.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  sending.reply_ready(now - std::chrono::seconds(40), options);

  EXPECT_EQ(order_given_up({{&fresh_old, "fresh, 9 s"},
                            {&fresh_new, "fresh, 1 s"},
                            {&receiving, "receiving, 5 s"},
                            {&between, "between requests, 0 s"},
                            {&between_older, "between requests, 2 s"},
                            {&arrived, "arrived"},
                            {&completing, "completing"},
                            {&sending, "sending"}}),
            (std::vector<std::string>{"between requests, 2 s", "between requests, 0 s", "fresh, 9 s",
                                      "receiving, 5 s", "fresh, 1 s"}));
}

TEST_F(Table, AClientThatHasLeftCanBeGivenUp) {
  Conn& gone = add(std::chrono::seconds(1));
  shutdown(client_of(gone), SHUT_WR);
  EXPECT_EQ(connection_to_give_up(owned), &gone);
}

}  // namespace
}  // namespace norv::http_server
