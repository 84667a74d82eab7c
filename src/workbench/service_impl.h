#pragma once

// The inside of the workbench service, shared by its handlers and task bodies.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/thread_group.h"
#include "domain/records.h"
#include "update/manifest.h"
#include "net/server.h"
#include "workbench/service.h"
#include "workbench/store.h"
#include "workbench/tasks/engine.h"
#include "workbench/tasks/plans.h"

namespace zarn::workbench {

namespace testing {
class ServiceAccess;
}

// A staged update file, kept in memory for two hours.
struct StagedUpdate {
  std::string Owner;
  std::string Path;
  update::Available Release;
  std::chrono::system_clock::time_point Expires;
};

// The identity of a request.
struct Identity {
  std::string Username;
  std::string Role;
  std::string owner;
};

class ServiceImpl {
 public:
  // Opens the store, prepares the index page and the session secret; the HTTP server
  // over serveHTTP is made but not listening.
  static Result<std::unique_ptr<ServiceImpl>> open(Options options);
  // Closes the HTTP server at once, stops the running tasks and joins their threads.
  ~ServiceImpl();
  ServiceImpl(const ServiceImpl&) = delete;
  ServiceImpl& operator=(const ServiceImpl&) = delete;

  const Options& options() const { return options_; }
  Repository& store() { return *store_; }
  // The plan the newest comparison saved, for the apply that follows it.
  HeldPlan& heldPlan() { return heldPlan_; }
  const std::string& sessionSecret() const { return sessionSecret_; }
  const std::shared_ptr<Signal>& closed() const { return closed_; }
  net::Server& http() { return *http_; }
  // Ends the open event streams: they wait for changes, not for work, so a graceful
  // shutdown need not wait its whole deadline for them.
  void endStreams() { streamsEnd_->Close(); }

  // Replaceable services (tests put their own in).
  // The update helper's start (the portable updater unless replaced) and the transport
  // of update checks (nothing: the default client).
  std::function<Status(const update::Available&, const std::string&, const std::vector<std::string>&)> startUpdate;
  std::optional<update::Client> updateClient;
  // Built-in rule sets listed first by GET workspace.
  std::function<std::vector<domain::RuleSet>()> builtInRuleSets;
  // Replaces the body of a task kind.
  void registerTaskBody(std::string kind, TaskBody body) { kinds_.set(std::move(kind), std::move(body)); }

  void serveHTTP(net::Request& r, net::ResponseWriter& w);

  // Front door conventions.
  static void respond(net::ResponseWriter& w, int status, std::string_view json);
  // The same for a JSON text given in consecutive parts.
  static void respondParts(net::ResponseWriter& w, int status, std::initializer_list<std::string_view> parts);
  static void problem(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                      bool retryable = false);
  // The problem body's JSON text: {"code":…,"message":…,"retryable":…}.
  static std::string problemText(std::string_view code, std::string_view message, bool retryable);
  // Reads the body (at most 2 MiB, exactly one JSON value); on failure answers 400.
  static std::optional<json::Value> decodeValue(net::Request& r, net::ResponseWriter& w);
  template <class T>
  static bool decode(net::Request& r, net::ResponseWriter& w, T& target) {
    auto v = decodeValue(r, w);
    if (!v) return false;
    if (!json::Codec<T>::Read(*v, target)) {
      problem(w, 400, "INVALID_REQUEST", "请求格式无效。");
      return false;
    }
    return true;
  }
  static Identity requestIdentity(const net::Request& r);
  static bool allowedOrigin(const net::Request& r);

  // Route families (one file each).
  void workspace(net::ResponseWriter& w, const std::string& owner);
  void tasks(net::Request& r, net::ResponseWriter& w, const Identity& id, const std::vector<std::string>& rest);
  void events(net::Request& r, net::ResponseWriter& w, const std::string& owner);
  void connections(net::Request& r, net::ResponseWriter& w, const Identity& id, const std::string& family,
                   const std::vector<std::string>& rest);
  void serveUpdates(net::Request& r, net::ResponseWriter& w, const Identity& id,
                    const std::vector<std::string>& rest);
  void upload(net::Request& r, net::ResponseWriter& w, const Identity& id);
  void artifact(net::Request& r, net::ResponseWriter& w, const Identity& id, const std::string& fileID);
  void serveRules(net::Request& r, net::ResponseWriter& w, const std::string& owner,
                  const std::vector<std::string>& rest);
  void serveRuleExamples(net::ResponseWriter& w, const std::string& owner, const std::string& ruleID);
  void serveRuleTrial(net::Request& r, net::ResponseWriter& w, const std::string& owner);
  void serveRuleLearningBaseline(net::Request& r, net::ResponseWriter& w);

  // The artifact registry (under the store lock). addArtifact puts the entry and saves,
  // leaving the registry as it was when the save fails; findArtifact finds only an
  // entry of the owner, under a well-formed id.
  Status addArtifact(const std::string& owner, const std::string& id, const std::string& name);
  std::optional<Artifact> findArtifact(const std::string& owner, const std::string& id);

  // Task engine.
  struct Answer {
    int status = 0;
    std::string body;  // JSON
  };
  Answer startTask(const std::string& user, const std::string& role, const std::string& owner,
                   const TaskRequest& request);
  void runTask(Context signal, Job job, TaskRequest request);
  // Fails an unfinished task in memory only, when its save failed; the next successful
  // save carries it.
  void failInMemory(const std::string& taskID, const std::string& message);

  // The cancellation registry (under the server lock): a task's signal from its
  // acceptance until its thread ends.
  void addJob(const std::string& taskID, Context signal);
  void cancelJob(const std::string& taskID);
  void removeJob(const std::string& taskID);

  // Update settings and staging.
  update::Config updateConfig();
  Status saveUpdateSequence(uint64_t sequence);
  // Registers a staged file (dropping expired ones) and returns the stage result.
  Result<std::string> stageResult(const std::string& owner, const std::string& path, const update::Available& release);
  // A copy of the staged update, taken under the server lock.
  std::optional<StagedUpdate> stagedUpdate(const std::string& stageID);

 private:
  friend class testing::ServiceAccess;
  ServiceImpl() = default;

  void saveRule(net::Request& r, net::ResponseWriter& w, const std::string& owner);
  void removeRule(net::ResponseWriter& w, const std::string& owner, const std::string& ruleID);

  void importUpdate(net::Request& r, net::ResponseWriter& w, const Identity& id, const update::Config& config);
  void installUpdate(net::ResponseWriter& w, const StagedUpdate& entry);

  Options options_;
  std::unique_ptr<Repository> store_;
  HeldPlan heldPlan_;  // freed with the service
  std::string index_;
  std::unordered_map<std::string_view, const Asset*> assets_;
  std::string sessionSecret_;
  std::shared_ptr<Signal> closed_ = Signal::Make();
  std::shared_ptr<Signal> streamsEnd_ = Signal::Make();
  TaskKinds kinds_;

  // The server lock: guards jobs_ and stagedUpdates_. Never held with the store lock.
  std::mutex mu_;
  std::map<std::string, Context> jobs_;  // task id -> its task signal
  std::map<std::string, StagedUpdate> stagedUpdates_;

  ThreadGroup taskThreads_;
  std::unique_ptr<net::Server> http_;
};

// The identity's JSON text: {"username":…,"role":…}.
std::string identityJSON(const Identity& id);

// Host parts of the origin gate.
std::string hostOnly(std::string_view hostport);
bool loopback(std::string_view hostport);

}  // namespace zarn::workbench
