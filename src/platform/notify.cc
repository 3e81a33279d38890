/*
 * Sends desktop notices over the session D-Bus, turns a click on one back into its caller's tag,
 * and plays event sounds. The notifier's constructor connects, subscribes to two signals and then
 * starts a thread running a private main loop; without a connection there is no Bus and show
 * returns false at once. show runs on the caller's thread and files the id the service returns in
 * tags_, which the signal handlers read and prune on the loop thread under mu_. The destructor
 * joins that thread before releasing the connection. Sounds is independent, with its own mutex and
 * a context opened on first use.
 */
#include "platform/notify.h"

#include <canberra.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "core/log.h"

namespace quillstow::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Bounds how long show can hold up its caller when the service does not answer.
constexpr int kCallTimeoutMs = 3000;

// The session bus's address, or "" when there is none. A bus is never
// started for us (GIO would try dbus-launch), so a machine without a
// session stays silent.
std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') {
    return a;
  }
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Escaped because characters such as "," and ";" have a meaning of their own in a D-Bus
      // address; the result is GLib's to free.
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return {};
}

}  // namespace

// The connection and the main loop that receives the service's signals.
struct DesktopNotifier::Bus {
  GDBusConnection* conn = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint clickedSub = 0;
  guint closedSub = 0;
  // The subscriptions go first, while the connection they belong to is still held. A subscription
  // id of 0 means that none was made.
  ~Bus() {
    if (conn != nullptr) {
      if (clickedSub != 0) g_dbus_connection_signal_unsubscribe(conn, clickedSub);
      if (closedSub != 0) g_dbus_connection_signal_unsubscribe(conn, closedSub);
      g_object_unref(conn);
    }
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }
};

DesktopNotifier::DesktopNotifier(std::string appId, Clicked clicked)
    : appId_(std::move(appId)), clicked_(std::move(clicked)) {
  std::string address = sessionBusAddress();
  if (address.empty()) {
    core::logf("notifications: no session bus");
    return;
  }
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (conn == nullptr) {
    core::logf("notifications: cannot reach the session bus: {}", err->message);
    g_error_free(err);
    return;
  }
  // With TRUE, GIO would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  bus_ = std::make_unique<Bus>();
  bus_->conn = conn;
  bus_->context = g_main_context_new();
  bus_->loop = g_main_loop_new(bus_->context, FALSE);
  // Signals are delivered to the context that was the thread's default when
  // subscribing: the loop's own.
  g_main_context_push_thread_default(bus_->context);
  bus_->clickedSub = g_dbus_connection_signal_subscribe(
      conn, kService, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* params, gpointer self) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        auto* n = static_cast<DesktopNotifier*>(self);
        std::string tag;
        {
          // The tag is copied under the lock and the callback runs after its release, so the
          // callback may itself call show, which takes mu_. The service may announce clicks on
          // other programs' notices too; their ids are not in tags_ and are dropped.
          std::lock_guard l(n->mu_);
          auto it = n->tags_.find(id);
          if (it == n->tags_.end()) return;
          tag = it->second;
        }
        if (n->clicked_) n->clicked_(tag);
      },
      this, nullptr);
  bus_->closedSub = g_dbus_connection_signal_subscribe(
      conn, kService, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* params, gpointer self) {
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        auto* n = static_cast<DesktopNotifier*>(self);
        std::lock_guard l(n->mu_);
        // A closed notice can no longer be replaced, so its tag goes too; erasing an unknown id
        // does nothing.
        n->tags_.erase(id);
      },
      this, nullptr);
  g_main_context_pop_thread_default(bus_->context);
  // Started last: the thread uses bus_, its context and its loop, which must be complete by then.
  loop_ = std::thread([this] { listen(); });
}

void DesktopNotifier::listen() {
  g_main_context_push_thread_default(bus_->context);
  g_main_loop_run(bus_->loop);
  g_main_context_pop_thread_default(bus_->context);
}

DesktopNotifier::~DesktopNotifier() {
  if (!bus_) return;
  // Quits from inside the loop, so a quit before it started running counts.
  g_main_context_invoke(
      bus_->context,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      bus_->loop);
  // Joined before bus_ is reset, since the running loop and its handlers still use the context,
  // the connection and this object.
  if (loop_.joinable()) loop_.join();
  bus_.reset();
}

bool DesktopNotifier::connected() const {
  return bus_ != nullptr;
}

bool DesktopNotifier::show(const std::string& tag, const std::string& title,
                           const std::string& body, bool urgent) {
  if (!bus_) return false;
  // 0 asks the service for a new notice; an id found under the same tag makes it replace that one.
  guint32 replaces = 0;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, t] : tags_)
      if (t == tag) replaces = id;
  }
  // The lock is not held from here to the reply, so a slow service does not block the signal
  // handlers for the length of the call.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // "default" is the click on the notice itself.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Show");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(appId_.c_str()));
  // The notification specification's levels: 2 is critical, 1 is normal.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgent ? 2 : 1));
  g_variant_builder_add(&hints, "{sv}", "category",
                        g_variant_new_string(urgent ? "transfer.error" : "transfer.complete"));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_->conn, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", "Quillstow", replaces, appId_.c_str(), title.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    std::lock_guard l(mu_);
    // Later failures stay silent, but each call still tries the service again, so notices work
    // once it appears.
    if (!warned_) {
      warned_ = true;
      core::logf("notifications: {}", err->message);
    }
    g_error_free(err);
    return false;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  std::lock_guard l(mu_);
  // The service may answer with the replaced id or a new one. Dropping the old entry first leaves
  // one id per tag in either case.
  if (replaces != 0) tags_.erase(replaces);
  tags_[id] = tag;
  return true;
}

Sounds::Sounds(std::string appId) : appId_(std::move(appId)) {}

Sounds::~Sounds() {
  std::lock_guard l(mu_);
  if (ctx_ != nullptr) ca_context_destroy(static_cast<ca_context*>(ctx_));
}

bool Sounds::play(const std::string& eventId, const std::string& description) {
  std::lock_guard l(mu_);
  // One failure to open the context is final for this object: later calls return here without
  // trying the device again.
  if (failed_) return false;
  if (ctx_ == nullptr) {
    ca_context* c = nullptr;
    int rc = ca_context_create(&c);
    if (rc == CA_SUCCESS) {
      ca_context_change_props(c, CA_PROP_APPLICATION_NAME, "Quillstow", CA_PROP_APPLICATION_ID,
                              appId_.c_str(), CA_PROP_APPLICATION_ICON_NAME, appId_.c_str(),
                              nullptr);
      rc = ca_context_open(c);
    }
    if (rc != CA_SUCCESS) {
      if (c != nullptr) ca_context_destroy(c);
      failed_ = true;
      core::logf("sounds: {}", ca_strerror(rc));
      return false;
    }
    ctx_ = c;
  }
  int rc = ca_context_play(static_cast<ca_context*>(ctx_), 0, CA_PROP_EVENT_ID, eventId.c_str(),
                           CA_PROP_EVENT_DESCRIPTION, description.c_str(), nullptr);
  // Unlike a failed open, this concerns one sound, so failed_ stays false and later sounds are
  // still tried.
  if (rc != CA_SUCCESS) {
    core::logf("sound {}: {}", eventId, ca_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace quillstow::platform
