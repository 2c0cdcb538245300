// Exchanges of several threads run on the multiplexer's one thread: each
// caller gets its own answer and result, none waits for another's, and one
// that is ended leaves the others running.
#include "net/multiplexer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_support.h"

namespace launcher {
namespace {

using testing::HttpFault;
using testing::HttpTestServer;
using testing::PatternBytes;
using testing::WriteFileBytes;

// One exchange's easy handle, its body and whether its progress callback
// ends it.
struct Exchange {
  struct Deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Deleter> easy{curl_easy_init()};
  std::string body;
  std::atomic<bool> cancel{false};
  std::atomic<std::size_t> received{0};  // read while the exchange runs
  Multiplexer::Outcome outcome;

  explicit Exchange(const std::string& url) {
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::Write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::Progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  }
  static std::size_t Write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    exchange->body.append(data, size * count);
    exchange->received += size * count;
    return size * count;
  }
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(self)->cancel.load() ? 1 : 0;
  }
};

class MultiplexerTest : public ::testing::Test {
 protected:
  MultiplexerTest() {
    for (int i = 0; i < 4; ++i) {
      WriteFileBytes(root_.Path() / ("f" + std::to_string(i)),
                     PatternBytes(200000 + static_cast<std::size_t>(i)));
    }
  }
  // Runs every exchange on a thread of its own, all at once.
  void RunAll(std::vector<std::unique_ptr<Exchange>>& exchanges,
              const std::function<void()>& meanwhile = {}) {
    std::vector<std::thread> threads;
    for (auto& exchange : exchanges) {
      threads.emplace_back(
          [&, e = exchange.get()] { e->outcome = multiplexer_.Perform(e->easy.get()); });
    }
    if (meanwhile) {
      meanwhile();
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }

  testing::TempDir root_;
  HttpTestServer server_{root_.Path()};
  Multiplexer multiplexer_;
};

TEST_F(MultiplexerTest, ExchangesOfSeveralThreadsEachGetTheirOwnAnswer) {
  ASSERT_TRUE(multiplexer_.Ready());
  // Twice: the second round on the connections the first kept.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (int i = 0; i < 4; ++i) {
      exchanges.push_back(std::make_unique<Exchange>(server_.Url("/f" + std::to_string(i))));
    }
    exchanges.push_back(std::make_unique<Exchange>(server_.Url("/missing")));
    RunAll(exchanges);
    for (int i = 0; i < 4; ++i) {
      const Exchange& e = *exchanges[static_cast<std::size_t>(i)];
      EXPECT_EQ(e.outcome.result, CURLE_OK) << i;
      EXPECT_TRUE(e.body == PatternBytes(200000 + static_cast<std::size_t>(i))) << i;
      // Plain HTTP: a connection each, kept open for the next exchange.
      ASSERT_TRUE(e.outcome.kept.peer) << i;
      EXPECT_FALSE(e.outcome.kept.multiplexed);
    }
    long status = 0;
    curl_easy_getinfo(exchanges.back()->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 404);
  }
  // At most one connection per exchange in parallel, whatever the rounds.
  std::set<int> connections;
  for (const auto& request : server_.Requests()) {
    connections.insert(request.connection);
  }
  EXPECT_LE(connections.size(), 5u);
}

// An exchange whose server stalls holds up no other; ending it (its progress
// callback says so) ends it alone, with libcurl's result for that.
TEST_F(MultiplexerTest, AStalledExchangeHoldsUpNoOtherAndEndsAlone) {
  HttpFault stall;
  stall.stallAfterBytes = 1000;
  server_.SetFault("/f0", stall);
  std::vector<std::unique_ptr<Exchange>> exchanges;
  for (int i = 0; i < 4; ++i) {
    exchanges.push_back(std::make_unique<Exchange>(server_.Url("/f" + std::to_string(i))));
  }
  Exchange& stalled = *exchanges[0];
  RunAll(exchanges, [&] {
    // The others end while the first waits for bytes that never come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool othersDone = false;
    while (!othersDone && std::chrono::steady_clock::now() < deadline) {
      othersDone = true;
      for (std::size_t i = 1; i < exchanges.size(); ++i) {
        othersDone = othersDone && exchanges[i]->received == 200000 + i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(othersDone);
    EXPECT_EQ(stalled.received, 1000u);
    stalled.cancel = true;
  });
  EXPECT_EQ(stalled.outcome.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(stalled.body.size(), 1000u);
  for (std::size_t i = 1; i < exchanges.size(); ++i) {
    EXPECT_EQ(exchanges[i]->outcome.result, CURLE_OK) << i;
  }
}

}  // namespace
}  // namespace launcher
