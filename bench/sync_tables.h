#pragma once

// What the sync benches share: the 100,000-row x 20-column source table on the
// MariaDB test server (OceanBase label), a plain HTTP client for the service, and
// the request bodies of the sync road.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "data_tables.h"
#include "workbench/tasks/engine.h"

namespace bench {

constexpr int kSyncRows = 100000;
constexpr int kSyncColumns = 20;

inline std::optional<zarn::database::Adapter> OpenTestMariaDB() {
  if (Env("ZARN_TEST_MYSQL_HOST").empty()) {
    std::fprintf(stderr, "start the test servers first (scripts/test-env start) and export their variables\n");
    return std::nullopt;
  }
  zarn::domain::Connection c;
  c.ID = c.Name = "bench";
  c.Engine = std::string(zarn::domain::kOceanBase);
  c.Host = Env("ZARN_TEST_MYSQL_HOST");
  c.Port = std::atoi(Env("ZARN_TEST_MYSQL_PORT").c_str());
  c.Username = Env("ZARN_TEST_MYSQL_USER");
  c.Databases = {Env("ZARN_TEST_MYSQL_DATABASE")};
  auto adapter = zarn::database::Open(DataContext(), Env("ZARN_TEST_MYSQL_PASSWORD"), "", c);
  if (!adapter) {
    std::fprintf(stderr, "%s\n", adapter.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*adapter);
}

// The source table, made afresh: an id key and 19 more columns cycling through the
// common families, filled from MariaDB's sequence engine.
inline bool MakeSourceTable(zarn::database::Adapter& my, const std::string& table) {
  static const char* kTypes[] = {"INT",        "BIGINT", "DECIMAL(12,2)", "VARCHAR(40)",
                                 "TEXT",       "DATETIME(3)", "DATE",     "SMALLINT"};
  static const char* kValues[] = {"seq % 100000",
                                  "seq * 7919",
                                  "(seq % 10000) / 100.0",
                                  "CONCAT('name ', seq)",
                                  "CONCAT(REPEAT('x', seq % 50), seq)",
                                  "TIMESTAMPADD(MICROSECOND, seq * 1500000, '2024-01-01 00:00:00')",
                                  "DATE_ADD('2000-01-01', INTERVAL seq % 9000 DAY)",
                                  "seq % 2"};
  std::string create = "CREATE TABLE " + table + " (id BIGINT NOT NULL PRIMARY KEY";
  std::string fill = "INSERT INTO " + table + " SELECT seq";
  for (int c = 1; c < kSyncColumns; ++c) {
    create += ", c" + std::to_string(c) + " " + kTypes[c % 8] + " NOT NULL";
    fill += std::string(", ") + kValues[c % 8];
  }
  create += ")";
  fill += " FROM seq_1_to_" + std::to_string(kSyncRows);
  return Exec(my, "DROP TABLE IF EXISTS " + table) && Exec(my, create) && Exec(my, fill);
}

// The empty target of the source table as the structure sync makes it on PostgreSQL.
inline std::string SyncTargetTable(const std::string& schema, const std::string& table) {
  static const char* kTypes[] = {"integer", "bigint",       "numeric(12,2)", "varchar(40)",
                                 "text",    "timestamp(3)", "date",          "smallint"};
  std::string sql = "CREATE TABLE " + schema + "." + table + " (id bigint NOT NULL PRIMARY KEY";
  for (int c = 1; c < kSyncColumns; ++c) sql += ", c" + std::to_string(c) + " " + kTypes[c % 8] + " NOT NULL";
  return sql + ")";
}

struct Answer {
  int status = -1;
  std::string body;
  size_t bodyBytes = 0;  // the whole body's length, kept or not
};

// An HTTP/1.1 answer taken in as it arrives: the status, and the body de-chunked,
// of which at most `keep` bytes are kept. A task's answer can run to hundreds of
// megabytes; every byte is still received and counted, but growing a client-side copy
// of it is no part of the service's time.
class AnswerReader {
 public:
  explicit AnswerReader(size_t keep) : keep_(keep) {}

  void Feed(std::string_view in) {
    while (!in.empty() && state_ != State::Done && state_ != State::Bad) {
      switch (state_) {
        case State::Head: {
          const size_t before = head_.size();
          head_.append(in.substr(0, 65536));
          const size_t end = head_.find("\r\n\r\n");
          if (end == std::string::npos) {
            in.remove_prefix(head_.size() - before);
            if (head_.size() > (1u << 20)) state_ = State::Bad;
            break;
          }
          in.remove_prefix(end + 4 - before);
          head_.resize(end);
          if (head_.size() < 12) {
            state_ = State::Bad;
            break;
          }
          answer_.status = std::atoi(head_.substr(9, 3).c_str());
          state_ = head_.find("Transfer-Encoding: chunked") == std::string::npos ? State::Plain : State::Size;
          break;
        }
        case State::Plain:
          Take(in.substr(0));
          in = {};
          break;
        case State::Size: {
          const size_t eol = in.find('\n');
          line_.append(in.substr(0, eol == std::string_view::npos ? in.size() : eol + 1));
          if (eol == std::string_view::npos) {
            in = {};
            break;
          }
          in.remove_prefix(eol + 1);
          left_ = std::strtoul(line_.c_str(), nullptr, 16);
          line_.clear();
          state_ = left_ == 0 ? State::Done : State::Data;
          break;
        }
        case State::Data: {
          const size_t n = std::min(left_, in.size());
          Take(in.substr(0, n));
          in.remove_prefix(n);
          left_ -= n;
          if (left_ == 0) state_ = State::DataEnd;
          break;
        }
        case State::DataEnd: {
          // The CRLF after a chunk's data.
          const size_t eol = in.find('\n');
          if (eol == std::string_view::npos) {
            in = {};
            break;
          }
          in.remove_prefix(eol + 1);
          state_ = State::Size;
          break;
        }
        case State::Done:
        case State::Bad:
          break;
      }
    }
  }

  // The answer once the connection has closed; a chunked answer cut before its last
  // chunk has no status.
  Answer Finish() {
    if (state_ == State::Head || state_ == State::Bad || (state_ != State::Plain && state_ != State::Done))
      answer_.status = -1;
    return std::move(answer_);
  }

 private:
  enum class State { Head, Plain, Size, Data, DataEnd, Done, Bad };

  void Take(std::string_view bytes) {
    answer_.bodyBytes += bytes.size();
    if (answer_.body.size() < keep_) answer_.body.append(bytes.substr(0, keep_ - answer_.body.size()));
  }

  size_t keep_;
  State state_ = State::Head;
  std::string head_, line_;
  size_t left_ = 0;
  Answer answer_;
};

// One request on a connection of its own (Connection: close), answer read to the end;
// of its body at most `keep` bytes are kept.
inline Answer Call(const std::string& address, const std::string& secret, const std::string& method,
                   const std::string& path, const std::string& body = {}, size_t keep = SIZE_MAX) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(colon + 1).c_str())));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + address +
                    "\r\nConnection: close\r\nCookie: zarn_session=" + secret + "\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {};
  }
  AnswerReader reader(keep);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  ::close(fd);
  return reader.Finish();
}

inline std::string Member(const std::string& json, std::string_view key) {
  auto v = zarn::json::Parse(json);
  const zarn::json::Value* m = v ? v->Find(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The body that saves a connection to one of the test servers ("PG" or "MYSQL").
inline std::string ConnectionBody(const std::string& server, const std::string& engine, const std::string& name) {
  const std::string p = "ZARN_TEST_" + server + "_";
  return "{\"connection\":{\"name\":\"" + name + "\",\"engine\":\"" + engine + "\",\"host\":\"" +
         Env((p + "HOST").c_str()) + "\",\"port\":" + Env((p + "PORT").c_str()) + ",\"username\":\"" +
         Env((p + "USER").c_str()) + "\",\"databases\":[\"" + Env((p + "DATABASE").c_str()) +
         "\"]},\"password\":\"" + Env((p + "PASSWORD").c_str()) + "\"}";
}

// Saves that connection; its id, empty when it was not saved.
inline std::string SaveConnection(const std::string& address, const std::string& secret, const std::string& server,
                                  const std::string& engine, const std::string& name) {
  Answer a = Call(address, secret, "POST", "/api/v1/connections", ConnectionBody(server, engine, name));
  return a.status == 200 ? Member(a.body, "id") : std::string();
}

inline std::string ScopeBody(const std::string& connection, const std::string& database, const std::string& schema) {
  return "{\"connectionId\":\"" + connection + "\",\"database\":\"" + database + "\",\"schema\":\"" + schema + "\"}";
}

inline std::string TaskBody(const std::string& kind, const std::string& extra) {
  static int n = 0;
  return "{\"requestId\":\"bench-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "\",\"kind\":\"" + kind +
         "\"," + extra + "}";
}

inline std::string CompareExtra(const std::string& source, const std::string& target, const std::string& table) {
  return "\"source\":" + source + ",\"target\":" + target + ",\"tables\":[\"" + table + "\"]";
}

inline std::string ApplyExtra(const std::string& plan, const std::string& table) {
  return "\"planId\":\"" + plan + "\",\"tables\":[\"" + table + "\"]";
}

struct Finished {
  std::string id, status, message, planID;
  double seconds = 0;
};

// A task answer up to its result, which is its last member and may run to hundreds of
// megabytes: the caller needs its status and message, and of a comparison's result
// only the plan id that leads it.
inline void ReadTaskAnswer(const std::string& body, Finished& f) {
  const size_t at = body.find(",\"result\":");
  auto head = zarn::json::Parse(at == std::string::npos ? body : body.substr(0, at) + "}");
  const auto text = [&](std::string_view key) {
    const zarn::json::Value* m = head ? head->Find(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
  };
  f.status = text("status");
  f.message = text("message");
  const std::string lead = ",\"result\":{\"planId\":\"";
  if (at != std::string::npos && body.compare(at, lead.size(), lead) == 0) {
    const size_t from = at + lead.size(), to = body.find('"', from);
    if (to != std::string::npos) f.planID = body.substr(from, to - from);
  }
}

// Submits a task and waits for its end. Every question is a connection and a thread
// of the service, on the processor the service is pinned to: asked every 20 ms, they
// cost it next to nothing and delay the end seen by at most that.
inline Finished RunTask(const std::string& address, const std::string& secret, const std::string& kind,
                        const std::string& extra) {
  Finished f;
  const auto start = Clock::now();
  Answer submitted = Call(address, secret, "POST", "/api/v1/tasks", TaskBody(kind, extra));
  const std::string id = f.id = Member(submitted.body, "id");
  if (submitted.status != 202 || id.empty()) {
    f.status = "not submitted";
    f.message = submitted.body.substr(0, 300);
    return f;
  }
  for (;;) {
    // The task's head and the plan id leading a comparison's result are all it needs.
    Answer got = Call(address, secret, "GET", "/api/v1/tasks/" + id, {}, 1 << 20);
    if (got.status != 200) {
      f.status = "lost";
      f.message = got.body.substr(0, 300);
      return f;
    }
    ReadTaskAnswer(got.body, f);
    if (f.status.empty()) {
      f.status = "unreadable";
      f.message = got.body.substr(0, 300);
      return f;
    }
    if (zarn::workbench::terminal(f.status)) {
      f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bench
