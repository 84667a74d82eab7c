#pragma once

#include <deque>
#include <functional>
#include <string>

#include "host/window_bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace zarn::desktop {

// The shell's own page messages, handled before the bridge sees them.
inline constexpr std::string_view kShellRuntimeReady = "zarn:shell:ready";
inline constexpr std::string_view kShellDrag = "zarn:shell:drag";

struct WindowSettings {
  std::string name = "workbench";
  std::string title = "Zarn";
  int width = 1280, height = 800;
  int minWidth = 840, minHeight = 560;
  bool maximised = true;
  std::string url;
  std::string sessionCookie;  // name=value handed to the web view before the page loads
  std::string cookieName;
  std::string dataDir;        // the web view's own data folder
  bool automation = false;    // a WebDriver session may drive the web view (page tests)
};

// The one window: a frameless GTK window holding a WebKitGTK web view. Every method
// runs on the GTK main thread.
class Window : public host::BridgeWindow {
 public:
  using MessageHandler = std::function<void(Window&, const std::string& text, const host::OriginInfo& origin)>;
  enum class Event { NavigationCompleted, Maximised, Restored };
  using EventHandler = std::function<void(Window&, Event)>;

  Window(WindowSettings settings, MessageHandler onMessage, EventHandler onEvent);
  ~Window() override;

  std::string Name() const override { return settings_.name; }
  bool IsMaximised() const override;
  void ExecJS(const std::string& script) override;
  void Maximise() override;
  void UnMaximise() override;
  void Minimise() override;
  void Close() override;
  void MarkRuntimeReady() override;
  void Show();
  void Focus();
  bool IsOpen() const { return window_ != nullptr; }
  // The service URL that page and frame origins must keep.
  const std::string& URL() const { return settings_.url; }

 private:
  void onScriptMessage(const std::string& text);
  static void handleMessage(void*, void*, void*);
  static int handleButtonPress(GtkWidget*, void*, void*);
  static int handleMotion(GtkWidget*, void*, void*);
  static int handleWindowState(GtkWidget*, void*, void*);
  static void handleLoadChanged(WebKitWebView*, int, void*);
  static int handleDecidePolicy(WebKitWebView*, void*, int, void*);
  static void handleDestroy(GtkWidget*, void*);
  static void cookieAdded(void*, void*, void*);
  static void handleAutomationStarted(void*, void*, void*);
  static WebKitWebView* handleCreateWebView(void*, void*);

  WindowSettings settings_;
  MessageHandler onMessage_;
  EventHandler onEvent_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool runtimeReady_ = false;
  bool maximised_ = false;
  std::deque<std::string> pending_;
  // The last mouse press on the page, from which a drag message moves the window.
  int pressButton_ = 0;
  int pressX_ = 0, pressY_ = 0;
  unsigned pressTime_ = 0;
  const char* cursor_ = nullptr;  // the resize cursor shown over the border, if any
};

// GTK set-up, the main loop and quitting it from any thread.
bool InitDisplay();
int RunLoop();
void QuitLoop();                                 // thread-safe
void RunOnMainThread(std::function<void()> fn);  // thread-safe
// Quits the loop on SIGINT and SIGTERM, so that the normal shutdown runs.
void QuitOnSignals();

}  // namespace zarn::desktop
