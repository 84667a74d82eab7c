// The program entry: flags, single instance, the service and the window.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "host/flags.h"
#include "host/folders.h"
#include "host/host.h"
#include "host/quit_watcher.h"
#include "host/window_bridge.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/user_folders.h"
#include "shell.h"
#include "single_instance.h"
#include "startup_error.h"
#include "update/portable.h"
#include "workbench/service.h"

namespace zarn::desktop {

workbench::AssetTable EmbeddedAssets();

namespace {

constexpr const char* kPlatform = "linux";
constexpr auto kShutdownTime = std::chrono::seconds(4);

Status run(const std::vector<std::string>& args) {
  // Started as the update helper: its result ends the program before anything below runs.
  if (update::HelperOutcome helper = update::HandlePortableUpdate(args); helper.handled) return helper.error;

  ZARN_ASSIGN(host::Flags flags, host::ParseFlags(args));
  if (flags.help) return Ok();

  ZARN_ASSIGN(std::string cacheDir, platform::UserCacheDir());
  ZARN_ASSIGN(std::string webviewDir, host::ResolveDataDirectory(cacheDir, "WebView2"));

  ZARN_ASSIGN(std::string runtimeDir, platform::UserRuntimeDir());
  platform::SingleInstance instance;
  ZARN_ASSIGN(platform::SingleInstance::Outcome outcome, instance.Acquire(runtimeDir, kAppID));
  if (outcome == platform::SingleInstance::Outcome::HandedOver) return Ok();
  if (!InitDisplay()) return Fail("无法打开桌面显示。");
  QuitOnSignals();

  host::BuildSettings build{EmbeddedAssets(), kVersion, kManifestURL, kUpdatePublicKey};
  ZARN_ASSIGN(std::unique_ptr<host::Running> running, host::Start(flags.listen, flags.dataDir, args, build));

  std::once_flag shutdownOnce;
  auto shutdown = [&] {
    std::call_once(shutdownOnce, [&] { running->Shutdown(Context::Clock::now() + kShutdownTime); });
  };

  // The web view makes the folder too; made here first so that it is owner-only.
  (void)platform::MakeFolders(webviewDir);
  WindowSettings settings;
  settings.url = running->URL();
  settings.cookieName = std::string(workbench::kSessionCookie);
  settings.sessionCookie = running->SessionSecret();
  settings.dataDir = webviewDir;
  // Only the page tests ask for this, through the environment of the WebKitWebDriver that starts us.
  const char* automation = std::getenv("ZARN_WINDOW_AUTOMATION");
  settings.automation = automation != nullptr && std::string_view(automation) == "1";

  // A receipt written by an earlier ready message counts as written.
  host::BridgeContext bridge{running->URL(), kPlatform, [] {
                               Status ready = update::MarkReady();
                               if (!ready && ready.error().code() == EEXIST) return Status();
                               return ready;
                             }};
  std::unique_ptr<Window> window = std::make_unique<Window>(
      settings,
      [&bridge](Window& w, const std::string& text, const host::OriginInfo& origin) {
        host::HandleWindowMessage(w, text, &origin, bridge);
      },
      [](Window& w, Window::Event) { host::PublishWindowState(w, kPlatform); });

  SecondLaunchWatch secondLaunches(instance, [&window] {
    if (window && window->IsOpen()) {
      window->Show();
      window->Focus();
    }
  });

  host::QuitWatcher watcher(
      *running,
      [](const Error& error) {
        RunOnMainThread([error] {
          showStartupError(error);
          QuitLoop();
        });
      },
      [] { QuitLoop(); });
  watcher.Start();
  int loop = RunLoop();
  watcher.Stop();
  window.reset();
  shutdown();
  if (loop != 0) return Fail("窗口循环异常结束。");
  return Ok();
}

}  // namespace
}  // namespace zarn::desktop

int main(int argc, char** argv) {
  // Before any thread starts, so that none has taken an arena of its own yet.
  zarn::platform::ConfigureAllocator();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  zarn::Status status = zarn::desktop::run(args);
  if (!status) {
    zarn::desktop::showStartupError(status.error());
    return 1;
  }
  return 0;
}
