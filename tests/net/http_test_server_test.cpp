// The loopback test server itself: other tests rely on what it sends.
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace launcher {
namespace {

using testing::HttpFault;
using testing::HttpTestServer;

// Sends `request` and returns everything the server answers until it closes
// (at most 5 s).
std::string Exchange(std::uint16_t port, const std::string& request) {
  // Connects over IPv4 loopback. A failed connect returns a marker text in place of an answer, so
  // the test's comparisons fail visibly instead of passing on an empty string.
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "<no connection>";
  }
  ::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  // Reading stops when recv reports the close (0) or an error, or when 5 s have passed. Each poll
  // waits at most 50 ms, so the deadline is checked often.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{socket.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// Sends an HTTP/1.0 request, which ends the connection after one answer, so Exchange returns as
// soon as the server closes. Each header line in extra must end with its own CRLF.
std::string Get(std::uint16_t port, const std::string& path, const std::string& extra = "") {
  return Exchange(port, "GET " + path + " HTTP/1.0\r\nHost: x\r\n" + extra + "\r\n");
}

// Returns everything before the first CRLF, or the whole answer when there is none.
std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}
// Returns the bytes after the blank line that ends the headers. The result is empty when there is
// no such line, as when nothing was answered.
std::string Body(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Each test gets a fresh root holding d/f.txt with ten digits, and a server for that root.
class HttpTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteFileBytes(root_.Path() / "d/f.txt", "0123456789"); }
  testing::TempDir root_;
  // Declared after root_, so the server is built on an existing directory and is destroyed before
  // that directory is removed.
  HttpTestServer server_{root_.Path()};
};

TEST_F(HttpTestServerTest, ServesFilesAndRanges) {
  struct Case {
    const char* path;
    const char* headers;
    const char* status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"/d/f.txt", "", "HTTP/1.1 200 OK", "0123456789", nullptr},
      {"/d/f.txt?v=1", "", "HTTP/1.1 200 OK", "0123456789", nullptr},
      {"/d/%66.txt", "", "HTTP/1.1 200 OK", "0123456789", nullptr},
      {"/d/f.txt", "RANGE: bytes= 4 -\r\n", "HTTP/1.1 206 Partial Content", "456789",
       "bytes 4-9/10"},
      {"/d/f.txt", "Range: bytes=2-4\r\n", "HTTP/1.1 206 Partial Content", "234", "bytes 2-4/10"},
      {"/d/f.txt", "Range: bytes=10-\r\n", "HTTP/1.1 416 Range Not Satisfiable", nullptr,
       "bytes */10"},
      {"/d/missing.txt", "", "HTTP/1.1 404 Not Found", nullptr, nullptr},
      {"/d/../d/f.txt", "", "HTTP/1.1 404 Not Found", nullptr, nullptr},
      {"/d", "", "HTTP/1.1 404 Not Found", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.headers);
    const std::string answer = Get(server_.Port(), c.path, c.headers);
    EXPECT_EQ(StatusLine(answer), c.status);
    // The body is checked only where a case gives one, and then the announced Content-Length must
    // equal its length.
    if (c.body != nullptr) {
      EXPECT_EQ(Body(answer), c.body);
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(std::string(c.body).size())),
                std::string::npos);
    }
    if (c.contentRange != nullptr) {
      EXPECT_NE(answer.find(std::string("Content-Range: ") + c.contentRange), std::string::npos);
    }
  }
}

TEST_F(HttpTestServerTest, AppliesScriptedFaults) {
  struct Case {
    const char* name;
    HttpFault fault;
    const char* headers;
    const char* status;
    std::string body;
    const char* mustHold;
    const char* mustNotHold;
  };
  // Builds a fault from its defaults, with the lambda setting only the fields under test.
  const auto make = [](auto set) {
    HttpFault f;
    set(f);
    return f;
  };
  // Each case changes one thing. ignoreRange answers the whole file to a range request, and
  // omitContentLength falls back to closing the connection. cutAfterBytes sends fewer body bytes
  // than announced, while extraBytes appends 0xAB bytes beyond the length. rangeShift moves the
  // range start by one. announcedLength announces a length above the signed 32-bit range. A
  // scripted status answers with a short text body and adds Location only when one is set.
  const Case cases[] = {
      {"ignore range", make([](HttpFault& f) { f.ignoreRange = true; }), "Range: bytes=4-\r\n",
       "HTTP/1.1 200 OK", "0123456789", "Content-Length: 10", "Content-Range"},
      {"no length", make([](HttpFault& f) { f.omitContentLength = true; }), "", "HTTP/1.1 200 OK",
       "0123456789", "Connection: close", "Content-Length"},
      {"cut", make([](HttpFault& f) { f.cutAfterBytes = 3; }), "", "HTTP/1.1 200 OK", "012",
       "Content-Length: 10", nullptr},
      {"extra bytes", make([](HttpFault& f) { f.extraBytes = 2; }), "", "HTTP/1.1 200 OK",
       "0123456789\xAB\xAB", "Content-Length: 10", nullptr},
      {"shifted range", make([](HttpFault& f) { f.rangeShift = 1; }), "Range: bytes=4-\r\n",
       "HTTP/1.1 206 Partial Content", "56789", "Content-Range: bytes 5-9/10", nullptr},
      {"announced length", make([](HttpFault& f) { f.announcedLength = 3000000000ULL; }), "",
       "HTTP/1.1 200 OK", "0123456789", "Content-Length: 3000000000", nullptr},
      {"scripted body", make([](HttpFault& f) { f.body = "abc"; }), "", "HTTP/1.1 200 OK", "abc",
       "Content-Length: 3", nullptr},
      {"302 with location", make([](HttpFault& f) {
         f.status = 302;
         f.location = "http://elsewhere/x";
       }),
       "", "HTTP/1.1 302 Found", "302 Found\n", "\r\nLocation: http://elsewhere/x\r\n", nullptr},
      {"302 without location", make([](HttpFault& f) { f.status = 302; }), "", "HTTP/1.1 302 Found",
       "302 Found\n", nullptr, "Location"},
      {"500", make([](HttpFault& f) { f.status = 500; }), "", "HTTP/1.1 500 Internal Server Error",
       "500 Internal Server Error\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting a fault replaces the one before it for that path, as the 302 case without a location
    // shows. So each case sees its own fault alone.
    server_.SetFault("/d/f.txt", c.fault);
    const std::string answer = Get(server_.Port(), "/d/f.txt", c.headers);
    EXPECT_EQ(StatusLine(answer), c.status);
    EXPECT_EQ(Body(answer), c.body);
    if (c.mustHold != nullptr) {
      EXPECT_NE(answer.find(c.mustHold), std::string::npos);
    }
    if (c.mustNotHold != nullptr) {
      EXPECT_EQ(answer.find(c.mustNotHold), std::string::npos);
    }
  }
}

// times counts answers: the first two get 500 and the third is served normally. The fault is tied
// to its path, so /other is simply missing.
TEST_F(HttpTestServerTest, FaultAppliesTheGivenNumberOfTimes) {
  HttpFault fault;
  fault.status = 500;
  fault.times = 2;
  server_.SetFault("/d/f.txt", fault);
  EXPECT_EQ(StatusLine(Get(server_.Port(), "/d/f.txt")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(StatusLine(Get(server_.Port(), "/d/f.txt")), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(StatusLine(Get(server_.Port(), "/d/f.txt")), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Get(server_.Port(), "/other")), "HTTP/1.1 404 Not Found");
}

// Header looks a name up in any case and trims only the outer blanks of the value. HeaderLine
// gives the line exactly as it was sent. target keeps the query string, while path does not.
TEST_F(HttpTestServerTest, RecordsEveryRequestWithItsHeaders) {
  Get(server_.Port(), "/d/f.txt?x=1", "RANGE: bytes= 4 -\r\nX-Thing:  a b \r\n");
  Get(server_.Port(), "/other");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/d/f.txt?x=1");
  EXPECT_EQ(requests[0].path, "/d/f.txt");
  EXPECT_EQ(requests[0].version, "HTTP/1.0");
  EXPECT_EQ(requests[0].Header("range"), "bytes= 4 -");
  EXPECT_EQ(requests[0].HeaderLine("Range"), "RANGE: bytes= 4 -");
  EXPECT_EQ(requests[0].Header("x-thing"), "a b");
  EXPECT_EQ(requests[0].Header("Missing"), std::nullopt);
  EXPECT_EQ(server_.RequestsFor("/other").size(), 1u);
  server_.ClearRequests();
  EXPECT_TRUE(server_.Requests().empty());
}

// After four body bytes the server holds the connection for stallMilliseconds, and the answer has
// only those bytes. The 250 ms lower bound leaves room for timer slack.
TEST_F(HttpTestServerTest, StallHoldsTheConnectionUntilItsTimeIsUp) {
  HttpFault fault;
  fault.stallAfterBytes = 4;
  fault.stallMilliseconds = 300;
  server_.SetFault("/d/f.txt", fault);
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = Get(server_.Port(), "/d/f.txt");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Body(answer), "0123");
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

// A silent fault sends nothing back at all, yet the request is still read and recorded.
TEST_F(HttpTestServerTest, SilentFaultAnswersNothing) {
  HttpFault fault;
  fault.silent = true;
  fault.stallMilliseconds = 300;
  server_.SetFault("/d/f.txt", fault);
  EXPECT_EQ(Get(server_.Port(), "/d/f.txt"), "");
  EXPECT_EQ(server_.RequestsFor("/d/f.txt").size(), 1u);
}

// HTTP/1.1 connections stay open for more requests, each recorded with its
// connection; HTTP/1.0, "Connection: close" and answers whose end only the
// closing tells end them.
TEST_F(HttpTestServerTest, KeepsHttp11ConnectionsAlive) {
  // Both requests go out in one send. Only the second asks for the close.
  const std::string twice =
      "GET /d/f.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /d/f.txt HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  const std::string answer = Exchange(server_.Port(), twice);
  // Two answers: the first keeps the connection, the second closes it.
  const std::size_t second = answer.rfind("HTTP/1.1 200 OK");
  // If the last status line were at offset 0, only one answer would have come back.
  ASSERT_NE(second, 0u);
  EXPECT_LT(answer.find("Connection: keep-alive"), second);
  EXPECT_GT(answer.rfind("Connection: close"), second);
  EXPECT_NE(Get(server_.Port(), "/d/f.txt").find("Connection: close"), std::string::npos)
      << "HTTP/1.0 ends the connection";
  const auto requests = server_.Requests();
  // The HTTP/1.0 request opens a second connection. Connections are numbered from 1 in the order
  // they are opened, and both pipelined requests share the first.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[2].connection, 2);

  // Once a body is cut short, no further answer can follow on that connection. The server
  // announces the close, and the second pipelined request gets no answer.
  HttpFault cut;
  cut.cutAfterBytes = 3;
  server_.SetFault("/d/f.txt", cut);
  const std::string cutAnswer =
      Exchange(server_.Port(), "GET /d/f.txt HTTP/1.1\r\n\r\nGET /d/f.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Body(cutAnswer), "012") << "the second request is never answered";
  EXPECT_NE(cutAnswer.find("Connection: close"), std::string::npos);
}

// The slow answer is delayed 600 ms. The quick request starts 100 ms later on another connection
// and must finish within 500 ms, which only holds if connections are answered concurrently.
TEST_F(HttpTestServerTest, AnswersConnectionsSideBySide) {
  HttpFault slow;
  slow.delayMilliseconds = 600;
  server_.SetFault("/d/f.txt", slow);
  testing::WriteFileBytes(root_.Path() / "quick.txt", "q");
  std::string slowAnswer;
  std::thread first([&] { slowAnswer = Get(server_.Port(), "/d/f.txt"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(Get(server_.Port(), "/quick.txt")), "q");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "not held up by the slow answer";
  first.join();
  EXPECT_EQ(Body(slowAnswer), "0123456789");
}

// The answer still says keep-alive, but the connection is closed after it. The second pipelined
// request is therefore neither answered nor recorded.
TEST_F(HttpTestServerTest, DroppedConnectionSaysKeepAliveAndCloses) {
  HttpFault drop;
  drop.dropConnectionAfter = true;
  server_.SetFault("/d/f.txt", drop);
  const std::string answer =
      Exchange(server_.Port(), "GET /d/f.txt HTTP/1.1\r\n\r\nGET /d/f.txt HTTP/1.1\r\n\r\n");
  EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(Body(answer), "0123456789") << "one answer, then the connection is gone";
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The lifetime is 100 ms. After 400 ms the connect still succeeds, but the request is neither read
// nor answered.
TEST(HttpTestServer, StopsByItselfAfterItsLifetime) {
  testing::TempDir root;
  HttpTestServer server(root.Path(), std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The listening socket is still open but nobody answers any more.
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /x HTTP/1.0\r\n\r\n";
  ::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  pollfd ready{socket.Get(), POLLIN, 0};
  // poll returns 0 only when 300 ms pass with no data and no close.
  EXPECT_EQ(::poll(&ready, 1, 300), 0) << "no answer after the lifetime";
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace launcher
