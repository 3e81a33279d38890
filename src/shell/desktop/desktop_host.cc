/*
 * Shows the program's page in a GTK window with a WebKit view and carries calls between the page
 * and the App. A message from the page is parsed on the main thread, run as a task on its own
 * thread, and its answer goes back through onMain as a script for the view. Events of the App take
 * the same way back, and native dialogs go the other way: a task's thread waits while the main
 * loop shows them. GTK and the view belong to one thread, so what comes from another thread must
 * pass through onMain. Quitting ends the main loop first, then the waiting dialogs, then the
 * tasks, and takes the App down last.
 */
#include "shell/desktop/desktop_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/applog.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/assets.h"

namespace quillstow::shell::desktop {

namespace {

using core::Json;

// Used twice in a row at quit: first as the limit for the tasks in progress, then as the limit
// handed to stopBackups.
constexpr auto kQuitBackupsWait = std::chrono::seconds(30);
// The size the window test gives the window before it quits.
constexpr app::WindowSize kSmokeSize{1000, 700};
constexpr const char* kAboutTitle = "Quillstow 1.0.0-beta.6";
constexpr const char* kAboutMessage =
    "SD card backups for events.\nBeta version: please report problems with the log (Show log in "
    "the window).";

// The thread that initialised GTK: the only one that may touch it.
std::thread::id gtkThread;

// Runs fn on the GTK main thread: at once when called there, otherwise
// queued to its main loop. (g_main_context_invoke would also run it at once
// on any other thread that happens to be able to take the context, as
// before the main loop starts.)
void onMain(std::function<void()> fn) {
  // Running at once matters to callers on the main thread: the work is done when onMain returns,
  // while from another thread it has only been queued. Queued work needs a running main loop to be
  // carried out.
  if (std::this_thread::get_id() == gtkThread) {
    fn();
    return;
  }
  // The C callback takes one plain pointer, so the function moves to the heap and the callback
  // becomes its owner. The default priority is higher than the usual idle priority, so replies do
  // not wait behind redraws.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        // Frees the function when the callback leaves; returning G_SOURCE_REMOVE then makes sure
        // the freed pointer is not used for a second run.
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      heap, nullptr);
}

// The area of the primary monitor (else the first) that panels and docks
// leave; unknown sides are 0. On the main thread.
app::WindowSize workArea() {
  GdkDisplay* display = gdk_display_get_default();
  // A zero size means "unknown" to the caller, here and where no monitor is found.
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays, Wayland ones among them, may name no primary monitor, so the first of the list
  // stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// A message dialog with the exact buttons; on the main thread.
GtkWidget* messageDialog(GtkWindow* parent, const app::DialogRequest& req) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (req.kind == "question") type = GTK_MESSAGE_QUESTION;
  if (req.kind == "error") type = GTK_MESSAGE_ERROR;
  // Titles and messages pass through "%s", so a percent sign in a file or event name is shown as
  // it is and not read as a format. The dialog gets no stock buttons; those of the request are
  // added below. The caller shows it and destroys it.
  GtkWidget* d = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", req.title.c_str());
  if (!req.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", req.message.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(d), req.title.c_str());
  std::vector<std::string> buttons = req.buttons;
  if (buttons.empty()) buttons = {"OK"};
  for (size_t i = 0; i < buttons.size(); ++i) {
    // A button's response id is its index: for {"Keep", "Quit"} a click on Quit responds 1. GTK's
    // own responses, such as closing the dialog, are negative and so cannot be mistaken for a
    // button.
    gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
    if (buttons[i] == req.defaultButton) {
      gtk_dialog_set_default_response(GTK_DIALOG(d), static_cast<gint>(i));
    }
  }
  return d;
}

class Host;

// Native dialogs for the App, shown on the main thread while the caller's
// thread waits.
class NativeDialogs : public app::Dialogs {
 public:
  explicit NativeDialogs(Host& host) : host_(host) {}
  std::string show(const core::Ctx& ctx, const app::DialogRequest& req) override;
  // Ends every waiting show with "" (the window is going away).
  void cancelAll() {
    {
      std::lock_guard l(mu_);
      // Set under the lock that show holds while it checks the flag, so a waiter cannot miss both
      // the flag and the wake-up. It stays set: a later show gives "" unless its answer is already
      // there.
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  Host& host_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// Owns the window, the view, the App and the count of running tasks, from start to exit. Callbacks
// of GTK, WebKit and the App hold a plain pointer to it, so it must stay in place until the loop,
// the tasks and the App have ended; run() sees to that order.
class Host {
 public:
  Host(bool& restart) : restart_(restart), dialogs_(*this) {}

  int run();
  GtkWindow* window() const { return window_; }
  bool quitting() const { return quitting_.load(); }

 private:
  void build();
  GtkWidget* menuBar();
  void onMessage(const std::string& text);
  void reply(int64_t id, bool ok, const Json& value);
  void deliver(const std::string& name, const Json& payload);
  void eval(const std::string& script);
  void requestClose();
  void quit();
  void about();
  // SIGINT, SIGTERM and SIGHUP: quit as the web host does, without asking.
  void catchStopSignals();
  void smokeTest();
  void smokeResize();
  // Runs fn on a thread of its own that quitting waits for.
  void runTask(std::function<void()> fn);

  static void serveAsset(WebKitURISchemeRequest* req, gpointer self);
  void servePreview(WebKitURISchemeRequest* req);

  // The caller's own flag, set before quitting when the App asks for a relaunch, and read by the
  // caller after run() returns.
  bool& restart_;
  NativeDialogs dialogs_;
  std::unique_ptr<app::App> app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Atomic because task threads read it too. Once true it stays true, and dialogs asked for
  // afterwards are answered with "" without being shown.
  std::atomic<bool> quitting_{false};
  // True from a close request until its question is answered, so a second click on the close
  // button does not ask twice.
  std::atomic<bool> closeAsked_{false};
  // False while a page is loading; events that come then are dropped, not kept for later.
  bool pageReady_ = false;            // main thread only
  GtkDialog* aboutDialog_ = nullptr;  // main thread only: while About shows
  std::mutex callsMu_;
  std::condition_variable callsCv_;
  int calls_ = 0;  // guarded by callsMu_: tasks in progress
  friend class NativeDialogs;
};

// Queues the dialog to the main thread and waits for its answer: the chosen path for "folder" and
// "save", otherwise the label of the button pressed. Cancelling, closing the dialog, a done
// context and quitting all give "". Call it from a task, not the main thread: the wait would block
// the loop that has to deliver the response.
std::string NativeDialogs::show(const core::Ctx& ctx, const app::DialogRequest& req) {
  struct Shared {
    std::mutex mu;
    bool done = false;
    std::string answer;
  };
  // Shared between the waiter and the dialog because either may go first. When the context ends
  // the wait, the dialog is still open, and its later answer must land in memory that still
  // exists.
  auto shared = std::make_shared<Shared>();
  auto finish = [this, shared](std::string answer) {
    {
      std::lock_guard l(shared->mu);
      // The first answer counts; later ones are ignored.
      if (shared->done) return;
      shared->done = true;
      shared->answer = std::move(answer);
    }
    // Taken only after shared->mu is released. The waiter locks mu_ first and shared->mu inside
    // it, so holding both here in the opposite order could deadlock. Taking mu_ at all closes the
    // gap between the waiter's check and its wait, in which a wake-up would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  };
  // The request is copied, as the caller's may be gone by the time the main loop gets here.
  onMain([this, req, finish] {
    if (host_.quitting()) {
      finish("");
      return;
    }
    // Passed to the signal handler as its data; the handler takes ownership and frees it once the
    // dialog has responded.
    auto* cb = new std::function<void(std::string)>(finish);
    if (req.kind == "folder" || req.kind == "save") {
      bool save = req.kind == "save";
      GtkFileChooserNative* fc = gtk_file_chooser_native_new(
          req.title.c_str(), host_.window(),
          save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
          save ? "Save" : "Choose", "Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(fc);
      gtk_file_chooser_set_create_folders(chooser, TRUE);
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, req.defaultName.c_str());
      }
      if (!req.startDir.empty()) gtk_file_chooser_set_current_folder(chooser, req.startDir.c_str());
      g_signal_connect(fc, "response",
                       G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         std::unique_ptr<std::function<void(std::string)>> f(
                             static_cast<std::function<void(std::string)>*>(p));
                         std::string path;
                         // Any other response, such as Cancel, leaves the path empty, which is
                         // what the waiter returns.
                         if (response == GTK_RESPONSE_ACCEPT) {
                           if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                             path = name;
                             g_free(name);
                           }
                         }
                         (*f)(path);
                         // A native chooser is a plain object and not a widget, so the reference
                         // from its creation is dropped here instead of destroying a widget.
                         g_object_unref(d);
                       }),
                       cb);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
      return;
    }
    GtkWidget* d = messageDialog(host_.window(), req);
    // The labels travel with the dialog and are deleted with it, so the response handler can turn
    // an index back into a label. An empty list becomes {"OK"}, the same fallback messageDialog
    // uses; the two must agree or the indexes would name other buttons.
    g_object_set_data_full(G_OBJECT(d), "buttons",
                           new std::vector<std::string>(
                               req.buttons.empty() ? std::vector<std::string>{"OK"} : req.buttons),
                           [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                       std::unique_ptr<std::function<void(std::string)>> f(
                           static_cast<std::function<void(std::string)>*>(p));
                       auto* buttons = static_cast<std::vector<std::string>*>(
                           g_object_get_data(G_OBJECT(dlg), "buttons"));
                       std::string answer;
                       // With {"Keep", "Quit"}, response 1 gives "Quit"; closing the dialog gives
                       // a negative response, which fails the check and leaves "".
                       if (response >= 0 && static_cast<size_t>(response) < buttons->size()) {
                         answer = (*buttons)[static_cast<size_t>(response)];
                       }
                       (*f)(answer);
                       gtk_widget_destroy(GTK_WIDGET(dlg));
                     }),
                     cb);
    // Shown without a nested loop, so this returns at once and the main loop goes on serving the
    // page while the dialog is open.
    gtk_widget_show_all(d);
  });
  std::unique_lock l(mu_);
  for (;;) {
    {
      std::lock_guard sl(shared->mu);
      // Looked at before the closing flag, so an answer already given is not lost when the window
      // goes away at the same moment.
      if (shared->done) return shared->answer;
    }
    if (closed_ || ctx->done()) return "";
    // An answer or cancelAll wakes the wait at once. The context has no link to this condition
    // variable, so its end is noticed by looking again every 200 ms.
    cv_.wait_for(l, std::chrono::milliseconds(200));
  }
}

void Host::serveAsset(WebKitURISchemeRequest* req, gpointer self) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (path != nullptr && std::string_view(path) == "/api/preview") {
    static_cast<Host*>(self)->servePreview(req);
    return;
  }
  const Asset* a = findAsset(path != nullptr ? path : "");
  if (a == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  std::string type(contentTypeOf(a->path));
  // WebKit takes the bare type here, so parameters are cut off: "text/html; charset=utf-8" becomes
  // "text/html". Without a semicolon, find gives npos and the whole text stays.
  type = type.substr(0, type.find(';'));
  // The stream reads the embedded bytes in place, with no copy and no function to free them, as
  // they last as long as the program.
  GInputStream* in = g_memory_input_stream_new_from_data(
      a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(a->data.size()), type.c_str());
  g_object_unref(in);
}

// app://quillstow/api/preview?file=ID, the path the web host serves it on:
// read off the main thread, answered on it.
void Host::servePreview(WebKitURISchemeRequest* req) {
  int64_t id = 0;
  if (const char* uri = webkit_uri_scheme_request_get_uri(req)) {
    const std::string_view u(uri);
    const size_t at = u.find("?file=");
    if (at != std::string_view::npos) {
      const std::string_view digits = u.substr(at + 6);
      // Up to 18 digits fit in an int64_t, whose largest value has 19, so stoll cannot overflow.
      // "?file=42" gives 42; "?file=42&x=1" holds other characters, leaves the id at 0 and ends as
      // "no preview".
      if (!digits.empty() && digits.size() <= 18 &&
          digits.find_first_not_of("0123456789") == std::string_view::npos) {
        id = std::stoll(std::string(digits));
      }
    }
  }
  // The answer comes after this handler has returned, so the request is kept alive with a
  // reference of its own, dropped once it is finished on the main thread.
  g_object_ref(req);
  runTask([this, req, id] {
    std::string jpeg;
    if (id > 0) {
      try {
        // A failed read is logged and leaves the text empty, so the request is still finished,
        // with an error. An unfinished one would leave the page's image loading.
        jpeg = app_->Preview(id);
      } catch (const std::exception& e) {
        core::logf("preview of file {}: {}", id, e.what());
      }
    }
    onMain([req, jpeg = std::move(jpeg)]() mutable {
      if (jpeg.empty()) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no preview");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
      } else {
        const gsize n = jpeg.size();
        // Copies the image, since the string goes away with this function while WebKit may still
        // be reading the stream.
        GBytes* bytes = g_bytes_new(jpeg.data(), n);
        GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(n), "image/jpeg");
        g_object_unref(in);
        g_bytes_unref(bytes);
      }
      g_object_unref(req);
    });
  });
}

void Host::eval(const std::string& script) {
  // Scripts can arrive before the view is built or after the quit has cleared it; they are
  // dropped.
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Answers the page's call with that id. Unlike deliver it does not wait for pageReady_: the page's
// script may make calls before the load has finished, and their answers must reach it.
void Host::reply(int64_t id, bool ok, const Json& value) {
  // The encoder escapes <, >, &, U+2028 and U+2029, so its text is a valid
  // script literal.
  std::string script = "window.__quillstowReply && window.__quillstowReply(" + std::to_string(id) +
                       "," + (ok ? "true" : "false") + "," + core::encodeJson(value) + ")";
  onMain([this, script] { eval(script); });
}

void Host::deliver(const std::string& name, const Json& payload) {
  if (name == "ingests:progress") {
    // The title is worked out on the calling thread and only set on the main one, and only when it
    // differs, as progress comes often and mostly leaves the title as it was.
    onMain([this, title = app::windowTitle(payload)] {
      if (window_ == nullptr) return;
      const char* now = gtk_window_get_title(window_);
      if (now == nullptr || title != now) gtk_window_set_title(window_, title.c_str());
    });
  }
  std::string script = "window.__quillstowEvent && window.__quillstowEvent(" +
                       core::quoteJson(name) + "," + core::encodeJson(payload) + ")";
  onMain([this, script] {
    if (pageReady_) eval(script);
  });
}

// Expects {"id": 7, "name": "AppInfo", "args": [...]}; missing args count as an empty list. The id
// is read first so that a message broken further on can still be refused by its id: {"id": 7}
// alone gets "invalid call". Without a readable id there is nobody to answer, and the message is
// just logged.
void Host::onMessage(const std::string& text) {
  int64_t id = 0;
  std::string name;
  Json args;
  try {
    Json msg = Json::parse(text);
    id = msg.at("id").get<int64_t>();
    name = msg.at("name").get<std::string>();
    args = msg.contains("args") ? msg.at("args") : Json::array();
  } catch (const std::exception& e) {
    core::logf("page message: {}", e.what());
    if (id != 0) reply(id, false, std::string("invalid call"));
    return;
  }
  // Calls may wait for a drive or a dialog, so they leave the main thread free. Each has its own
  // thread, so answers may come back in another order than the calls; the id matches them up.
  runTask([this, id, name, args] {
    try {
      Json result = app_->bridge().call(name, args);
      reply(id, true, result);
    } catch (const std::exception& e) {
      reply(id, false, core::messageOf(e));
    }
  });
}

void Host::runTask(std::function<void()> fn) {
  {
    std::lock_guard l(callsMu_);
    // Counted before the thread starts, so the wait at quit cannot see zero while a task is about
    // to begin.
    ++calls_;
  }
  std::thread([this, fn = std::move(fn)] {
    // An exception leaving a thread would end the whole program.
    try {
      fn();
    } catch (const std::exception& e) {
      core::logf("task: {}", e.what());
    }
    // The count and the wake-up share one hold of the lock. The waiter in run() cannot go on, and
    // the Host cannot be destroyed, until this thread is done with both.
    std::lock_guard l(callsMu_);
    --calls_;
    callsCv_.notify_all();
  }).detach();
}

void Host::about() {
  app::DialogRequest req{"info", kAboutTitle, kAboutMessage, {"OK"}, "OK", "OK", "", ""};
  GtkWidget* d = messageDialog(window_, req);
  aboutDialog_ = GTK_DIALOG(d);
  // Runs a loop of its own until the dialog responds. aboutDialog_ is set around it so that quit()
  // can end that loop from a signal or a queued call.
  gtk_dialog_run(aboutDialog_);
  aboutDialog_ = nullptr;
  gtk_widget_destroy(d);
}

void Host::quit() {
  // Later calls do nothing, so repeated signals or a signal during a close question are harmless
  // to the order of the quit.
  if (quitting_.exchange(true)) return;
  // The main loop ends only once a dialog running its own loop has ended.
  if (aboutDialog_ != nullptr) gtk_dialog_response(aboutDialog_, GTK_RESPONSE_NONE);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Host::catchStopSignals() {
  // GLib's handler only wakes the main loop, whichever thread the signal
  // lands on; the quit itself runs there.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The source stays installed after the first signal, so a second Ctrl+C is caught as well
    // instead of ending the process in the middle of the quit.
    g_unix_signal_add(
        sig,
        +[](gpointer p) -> gboolean {
          static_cast<Host*>(p)->quit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
}

// Closing the window and Quit: the App asks first while backups run; its
// dialog waits for the main loop, so the question runs on a thread.
void Host::requestClose() {
  if (closeAsked_.exchange(true)) return;
  runTask([this] {
    // True means the user wants to stay. The flag is cleared on the main thread before the quit,
    // so after a "keep" the next close request asks again.
    bool keep = app_->beforeClose(nullptr);
    onMain([this, keep] {
      closeAsked_ = false;
      if (!keep) quit();
    });
  });
}

// Needs window_ to exist already, as the shortcuts are attached to it. view_ and app_ are used
// when an item is chosen.
GtkWidget* Host::menuBar() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel);
  auto menu = [&](const char* title) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return sub;
  };
  // The function is the signal's data and is deleted by GTK together with the connection, so it
  // lasts as long as its menu item.
  auto add = [&](GtkWidget* sub, const char* label, std::function<void()> fn) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    auto* heap = new std::function<void()>(std::move(fn));
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
        heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), item);
    return item;
  };
  auto separator = [](GtkWidget* sub) {
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
  };
  auto editing = [this](const char* command) {
    return [this, command] { webkit_web_view_execute_editing_command(view_, command); };
  };

  GtkWidget* appMenu = menu("_Quillstow");
  add(appMenu, "About Quillstow", [this] { about(); });
  separator(appMenu);
  // Goes through requestClose like the window's close button, so running backups are asked about
  // here too.
  GtkWidget* quitItem = add(appMenu, "Quit Quillstow", [this] { requestClose(); });
  gtk_widget_add_accelerator(quitItem, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);

  GtkWidget* edit = menu("_Edit");
  add(edit, "Undo", editing(WEBKIT_EDITING_COMMAND_UNDO));
  add(edit, "Redo", editing(WEBKIT_EDITING_COMMAND_REDO));
  separator(edit);
  add(edit, "Cut", editing(WEBKIT_EDITING_COMMAND_CUT));
  add(edit, "Copy", editing(WEBKIT_EDITING_COMMAND_COPY));
  add(edit, "Paste", editing(WEBKIT_EDITING_COMMAND_PASTE));
  add(edit, "Select All", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));

  GtkWidget* win = menu("_Window");
  add(win, "Minimize", [this] { gtk_window_iconify(window_); });
  add(win, "Zoom", [this] {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  });

  GtkWidget* help = menu("_Help");
  add(help, "Check for Updates…", [this] { app_->CheckForUpdates(); });
  separator(help);
  add(help, "Show Log", [this] {
    runTask([this] {
      try {
        app_->ShowLog();
      } catch (const std::exception& e) {
        core::logf("show log: {}", e.what());
      }
    });
  });
  return bar;
}

// Builds the view and the window and starts loading the page. The App must exist and have started:
// the window's size comes from it, and the page's first calls reach it.
void Host::build() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // Registered before the page is loaded, as the page itself comes through this scheme.
  webkit_web_context_register_uri_scheme(context, "app", &Host::serveAsset, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "quillstow");
  g_signal_connect(
      ucm, "script-message-received::quillstow",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        // The page sends its calls as JSON text; a message of another type is ignored.
        if (!jsc_value_is_string(v)) return;
        gchar* text = jsc_value_to_string(v);
        static_cast<Host*>(p)->onMessage(text);
        g_free(text);
      }),
      this);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_object_unref(ucm);
  // Colour parts run from 0 to 1, so 246 of 255 is about 0.965. This is what shows until the page
  // has painted.
  GdkRGBA bg{246 / 255.0, 247 / 255.0, 249 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &bg);

  // The page never leaves app://: links elsewhere are refused.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // Other decisions, such as how to treat a response, are left to WebKit by
                     // returning FALSE.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       return FALSE;
                     }
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
                         std::string_view(uri).rfind("app://", 0) != 0) {
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     auto* host = static_cast<Host*>(p);
                     // Events are held off from the start of a load, so none is run in a page that
                     // is being replaced.
                     if (ev == WEBKIT_LOAD_STARTED) host->pageReady_ = false;
                     if (ev == WEBKIT_LOAD_FINISHED) {
                       host->pageReady_ = true;
                       if (std::getenv("QUILLSTOW_SMOKE_TEST") != nullptr) host->smokeTest();
                     }
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Quillstow");
  // Within the screen's work area: a window larger than the screen has its
  // bottom out of reach where no window manager moves it.
  const app::WindowFit fit = app::fitWindow(app_->keptWindowSize(), workArea());
  gtk_window_set_default_size(window_, fit.size.width, fit.size.height);
  GdkGeometry min{};
  min.min_width = fit.minimum.width;
  min.min_height = fit.minimum.height;
  gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Host*>(p)->requestClose();
                     // Tells GTK the event is handled; otherwise it would destroy the window
                     // before the question is answered.
                     return TRUE;
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), menuBar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  webkit_web_view_load_uri(view_, "app://quillstow/index.html");
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// A check of the whole path for the window test: the page's runtime makes a
// call and receives an event; the result goes to standard output, then the
// window quits.
void Host::smokeTest() {
  // The page's script may still be starting when the load has finished on
  // a busy machine; the runtime appears when it has run.
  static const char* body = R"JS(
    for (let i = 0; i < 400 && !(window.quillstow && window.quillstow.call); i++) {
      await new Promise(function (resolve) { setTimeout(resolve, 25); });
    }
    const info = await window.quillstow.call('AppInfo');
    const event = await new Promise(function (resolve) {
      window.quillstow.on('smoke:event', resolve);
      window.quillstow.call('Actor');
    });
    // The screen is kept in the address's fragment, and Back returns.
    let nav = null;
    for (let i = 0; i < 400 && !nav; i++) {
      nav = [...document.querySelectorAll('.nav-btn')].find(function (b) {
        return b.textContent.startsWith('Locations');
      });
      if (!nav) await new Promise(function (resolve) { setTimeout(resolve, 25); });
    }
    nav.click();
    await new Promise(function (resolve) { setTimeout(resolve, 200); });
    const route = location.hash;
    history.back();
    await new Promise(function (resolve) { setTimeout(resolve, 300); });
    const back = location.hash;
    // A page may not take the window elsewhere: the navigation is refused
    // and this page stays.
    const here = location.href;
    location.href = 'about:blank';
    await new Promise(function (resolve) { setTimeout(resolve, 300); });
    // The first file's preview, as an <img> of the page would load it.
    const preview = await new Promise(function (resolve) {
      const img = new Image();
      img.onload = function () { resolve(img.naturalWidth + 'x' + img.naturalHeight); };
      img.onerror = function () { resolve('none'); };
      img.src = '/api/preview?file=1';
    });
    return JSON.stringify({version: info.version, event: event, route: route, back: back,
                           stayed: location.href === here, preview: preview});
  )JS";
  // Shared by the thread that sends the events and the callback that stops it, as either may end
  // first.
  auto ticking = std::make_shared<std::atomic<bool>>(true);
  runTask([this, ticking] {
    // The page subscribes at a moment not known here and an event sent earlier is lost, so it is
    // repeated: 200 times 50 ms, about 10 seconds at most. Quitting ends it sooner, so the quit
    // does not wait for it.
    for (int i = 0; i < 200 && ticking->load() && !quitting(); ++i) {
      app_->bridge().emit("smoke:event", Json{{"n", i}});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto* data = new std::pair<Host*, std::shared_ptr<std::atomic<bool>>>(this, ticking);
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* obj, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::pair<Host*, std::shared_ptr<std::atomic<bool>>>> d(
            static_cast<std::pair<Host*, std::shared_ptr<std::atomic<bool>>>*>(p));
        // Whatever the outcome, the events stop and the test goes on to smokeResize, so a failed
        // script also ends in a quit.
        d->second->store(false);
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (v == nullptr) {
          std::printf("smoke: failed: %s\n", err != nullptr ? err->message : "?");
          if (err != nullptr) g_error_free(err);
        } else {
          gchar* s = jsc_value_to_string(v);
          std::printf("smoke: ok %s\n", s);
          g_free(s);
          g_object_unref(v);
        }
        std::fflush(stdout);
        d->first->smokeResize();
      },
      data);
}

// The window test's last steps: the size the window opened at, then a
// resize as the user's, kept by the quit that follows once it took effect.
void Host::smokeResize() {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  std::printf("smoke: window %dx%d\n", width, height);
  std::fflush(stdout);
  gtk_window_resize(window_, kSmokeSize.width, kSmokeSize.height);
  // Allocated for the timer, which looks every 20 ms and frees it on its last turn. The count
  // rises only while the size does not match, so it gives up after about 250 turns, or 5 seconds.
  auto* tries = new std::pair<Host*, int>(this, 0);
  g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<std::pair<Host*, int>*>(p);
        int w = 0, h = 0;
        gtk_window_get_size(t->first->window_, &w, &h);
        // The screen may be too small for it: then as large as it allows.
        if ((w == kSmokeSize.width && h == kSmokeSize.height) || ++t->second > 250) {
          t->first->quit();
          delete t;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      tries);
}

int Host::run() {
  app::AppOptions opts;
  // Builds its dialog on the calling thread without onMain, so it must be called on the main one.
  // It has no parent and its own loop, so it works before the window and the main loop exist.
  opts.showFatal = [](const std::string& title, const std::string& message) {
    app::DialogRequest req{"error", title, message, {"OK"}, "OK", "OK", "", ""};
    GtkWidget* d = messageDialog(nullptr, req);
    if (std::getenv("QUILLSTOW_SMOKE_TEST") != nullptr) {
      // The window test sees the dialog, then closes it.
      std::printf("fatal dialog: %s\n%s\n", title.c_str(), message.c_str());
      std::fflush(stdout);
      g_timeout_add(
          300,
          [](gpointer p) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(p), 0);
            return G_SOURCE_REMOVE;
          },
          d);
    }
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  };
  opts.relaunch = [this] {
    onMain([this] {
      restart_ = true;
      quit();
    });
  };
  opts.raise = [this] {
    onMain([this] {
      if (window_ != nullptr && !quitting()) gtk_window_present(window_);
    });
  };
  catchStopSignals();
  app_ = std::make_unique<app::App>(opts);
  // Dialogs and events are connected before startup, so that nothing started there finds them
  // missing. Events sent before the page has loaded are dropped by deliver.
  app_->setDialogs(&dialogs_);
  app_->bridge().setSink(
      [this](const std::string& name, const Json& payload) { deliver(name, payload); });
  app_->startup(core::Context::background());
  build();
  // A signal during start-up has already asked to quit.
  if (!quitting()) gtk_main();
  core::logf("{}", restart_ ? "restarting for the update" : "quitting");
  // Kept for the next start; a maximized window keeps the size it had before.
  if (!gtk_window_is_maximized(window_)) {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    app_->keepWindowSize({width, height});
  }

  // Quitting: nothing new starts, waiting dialogs end, running backups are
  // cancelled and allowed to record their end.
  quitting_ = true;
  app_->shutdown(nullptr);
  // The main loop has ended, so no dialog can be answered any more. Without this, a task waiting
  // in show would use up the whole time allowed below.
  dialogs_.cancelAll();
  bool tasksEnded = false;
  {
    std::unique_lock l(callsMu_);
    // Returns as soon as the count is zero, at once if no task runs; false means that some task
    // outlasted the wait.
    tasksEnded = callsCv_.wait_for(l, kQuitBackupsWait, [&] { return calls_ == 0; });
  }
  // From here on events go nowhere, as the window they were meant for is about to be destroyed.
  app_->bridge().setSink(nullptr);
  // A call still stuck (on a drive that does not answer) would use what
  // stopping tears down; leave without it. The next start repairs the
  // interrupted backups.
  bool stopped = tasksEnded && app_->stopBackups(kQuitBackupsWait);
  gtk_widget_destroy(GTK_WIDGET(window_));
  view_ = nullptr;
  if (!stopped) {
    core::logf("quit: work still running after {} s", kQuitBackupsWait.count());
    // _Exit runs no destructors, so threads still at work keep the objects they use, but it need
    // not write out buffered output either; that is done here first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Taken down while the rest of the Host is still whole, since the App's hooks and its dialogs
  // point into it.
  app_.reset();
  return 0;
}

}  // namespace

int run(int argc, char** argv, bool& restart) {
  // Must come before the first onMain, which compares against it; unset, it would match no thread
  // and everything would be queued.
  gtkThread = std::this_thread::get_id();
  // The window's application id (Wayland) and class (X11): how the desktop
  // matches it to its desktop entry and icon.
  g_set_prgname(app::kAppId);
  gdk_set_program_class(app::kAppId);
  // Reports a missing display by its result where gtk_init would end the process, so the hint
  // about --serve can be printed.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("quillstow: no display: run `quillstow --serve` to use Quillstow in a browser\n",
               stderr);
    return 1;
  }
  gtk_window_set_default_icon_name(app::kAppId);
  Host host(restart);
  return host.run();
}

}  // namespace quillstow::shell::desktop

// What the program looks up once it loads this module.
extern "C" __attribute__((visibility("default"))) int quillstow_desktop_run(int argc, char** argv,
                                                                            bool* restart) {
  // The C name is not mangled, so it can be looked up as plain text. restart is written through
  // and must not be null.
  return quillstow::shell::desktop::run(argc, argv, *restart);
}
