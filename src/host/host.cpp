#include "host/host.h"

#include "host/folders.h"
#include "host/listen.h"
#include "host/workspace_lock.h"
#include "platform/files.h"
#include "platform/user_folders.h"
#include "net/server.h"
#include "transfer/rules/rules_catalog.h"
#include "workbench/service.h"

namespace zarn::host {

void ErrorQueue::Send(Error error) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    if (error_) return;  // capacity one: the serve loop has only one result
    error_ = std::move(error);
    ready.swap(ready_);
  }
  for (auto& fn : ready) fn();
}

std::optional<Error> ErrorQueue::TryReceive() {
  std::lock_guard lock(mu_);
  std::optional<Error> out = std::move(error_);
  error_.reset();
  return out;
}

void ErrorQueue::OnReady(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!error_) {
      ready_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Running::~Running() {
  // A Running that was never shut down still stops its server and frees the lock.
  if (serving_.joinable()) Shutdown(Context::Clock::now());
}

Status Running::Shutdown(Context::TimePoint deadline) {
  Status result = Ok();
  if (server_) result = server_->Shutdown(deadline);
  if (serving_.joinable()) serving_.join();
  std::call_once(released_, [this] {
    server_.reset();
    if (lock_) lock_->Close();
  });
  return result;
}

Result<std::unique_ptr<Running>> Start(const std::string& listen, const std::string& dataDirFlag,
                                       const std::vector<std::string>& args, const BuildSettings& build) {
  return start("desktop", listen, dataDirFlag, args, build);
}

Result<std::unique_ptr<Running>> start(const std::string& kind, const std::string& listen,
                                       const std::string& dataDirFlag, const std::vector<std::string>& args,
                                       const BuildSettings& build) {
  ZARN_TRY(CheckListen(listen));

  std::string dataDir = dataDirFlag;
  if (dataDir.empty()) {
    ZARN_ASSIGN(std::string config, platform::UserConfigDir());
    ZARN_ASSIGN(dataDir, ResolveDataDirectory(config, kind));
  }
  ZARN_TRY(platform::MakeFolders(dataDir));
  // The default folder is ours and may be narrowed; one named on the command line that
  // others can write to is refused rather than changed behind the user's back.
  ZARN_ASSIGN(platform::UniqueFD folder, platform::OpenPrivateFolder(dataDir, dataDirFlag.empty()));

  std::unique_ptr<Running> running(new Running());
  ZARN_ASSIGN(running->lock_, lockWorkspaceAt(folder.Get(), dataDir));

  workbench::Options options;
  options.DataDir = dataDir;
  options.Assets = build.assets;
  options.Version = build.version;
  options.Kind = kind;
  options.ManifestURL = build.manifestURL;
  options.UpdatePublicKey = build.updatePublicKey;
  options.Args = args;
  options.BuiltInRules = [] { return transfer::BuiltInRuleSets(); };
  // On every failure below, `running` goes out of scope and closes the lock file.
  ZARN_ASSIGN(running->server_, workbench::Server::New(std::move(options)));
  ZARN_ASSIGN(std::string bound, running->server_->Listen(listen));
  running->url_ = "http://" + bound;
  running->secret_ = running->server_->SessionSecret();
  running->quit_ = running->server_->Closed();

  workbench::Server* server = running->server_.get();
  std::shared_ptr<ErrorQueue> errors = running->errors_;
  running->serving_ = std::thread([server, errors] {
    Status served = server->Serve();
    errors->Send(served ? net::ServerClosed() : served.error());
  });
  return running;
}

}  // namespace zarn::host
