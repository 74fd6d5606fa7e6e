#include "settings/SecretStore.h"

// The Secret Service side of the password store (libsecret, GLib): built into the
// library tarvex_secretservice, which only the windowed program and the tests link, so
// the program without windows needs neither.

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/IniFile.h"

namespace tarvex {

namespace {

// After a cancel, how long the cancelled call gets to wind down before it is abandoned.
constexpr auto kCancelGrace = std::chrono::seconds(1);
constexpr const char* kServiceName = "Secret Service";

const SecretSchema* PasswordSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.tarvex.Password";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "account";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// The session bus address, found without starting a bus (which GLib's autolaunch
// might do, and which can block for a long time on a machine without a desktop).
std::optional<std::string> SessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    const std::string path = std::string(rt) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

// An account name that the Secret Service accepts (attribute values are UTF-8).
std::string AccountAttribute(const std::string& account) {
  if (g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) return account;
  static const char* hex = "0123456789abcdef";
  std::string out = "hex:";
  for (unsigned char c : account) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The result of one asynchronous call. Heap-held: when a call has to be abandoned,
// its callback may still hold the pointer, so it is then deliberately not freed.
struct Pending {
  GAsyncResult* result = nullptr;
};

void OnReady(GObject*, GAsyncResult* res, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

gboolean WakeUp(gpointer) {
  return G_SOURCE_REMOVE;
}

// One conversation with the Secret Service on a private main context, all of it
// under one deadline.
class ServiceCall {
 public:
  explicit ServiceCall(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + timeout) {
    g_main_context_push_thread_default(context_);
  }
  ~ServiceCall() {
    // Drop libsecret's cached service, so that no connection outlives the call and
    // the next call finds the bus afresh.
    if (connection_) {
      secret_service_disconnect();
      g_object_unref(connection_);
    }
    // Run what the released objects left for this context (GIO frees the state of
    // their signal subscriptions there), so that nothing is left behind with it.
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  // Connects to the session bus; false (with error_ set) when there is none or it does not answer.
  bool Open() {
    if (!SessionBusAddress()) {
      error_ = "no session bus";
      return false;
    }
    Pending* p = new Pending;
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, OnReady, p);
    GAsyncResult* res = Wait(p);
    if (!res) return false;
    GError* err = nullptr;
    connection_ = g_bus_get_finish(res, &err);
    g_object_unref(res);
    if (!connection_) return Failed(err);
    // The process's shared bus connection would otherwise end the whole program
    // when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return true;
  }

  // The stored value, nothing when none is stored; false when the service failed.
  bool Lookup(const std::string& account, std::optional<std::string>& value) {
    Pending* p = new Pending;
    secret_password_lookup(PasswordSchema(), cancellable_, OnReady, p, "account", account.c_str(), nullptr);
    GAsyncResult* res = Wait(p);
    if (!res) return false;
    GError* err = nullptr;
    SecretValue* v = secret_password_lookup_binary_finish(res, &err);
    g_object_unref(res);
    if (err) return Failed(err);
    value.reset();
    if (v) {
      gsize len = 0;
      const gchar* data = secret_value_get(v, &len);
      value = std::string(data, len);
      secret_value_unref(v);
    }
    return true;
  }

  bool Store(const std::string& account, const std::string& password) {
    SecretValue* v = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    const std::string label = "Tarvex PBX password (" + account + ")";
    Pending* p = new Pending;
    secret_password_store_binary(PasswordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, cancellable_,
                                 OnReady, p, "account", account.c_str(), nullptr);
    secret_value_unref(v);
    GAsyncResult* res = Wait(p);
    if (!res) return false;
    GError* err = nullptr;
    const gboolean ok = secret_password_store_finish(res, &err);
    g_object_unref(res);
    return ok ? true : Failed(err);
  }

  bool Clear(const std::string& account) {
    Pending* p = new Pending;
    secret_password_clear(PasswordSchema(), cancellable_, OnReady, p, "account", account.c_str(), nullptr);
    GAsyncResult* res = Wait(p);
    if (!res) return false;
    GError* err = nullptr;
    secret_password_clear_finish(res, &err);  // false without error: nothing was stored
    g_object_unref(res);
    return err ? Failed(err) : true;
  }

  const std::string& Error() const { return error_; }

 private:
  bool Failed(GError* err) {
    error_ = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return false;
  }

  // Runs the private context until the call finished; cancels it at the deadline.
  // Returns the result (owned by the caller) and frees p, or null on time-out.
  GAsyncResult* Wait(Pending* p) {
    bool cancelled = false;
    while (!p->result) {
      const auto now = std::chrono::steady_clock::now();
      if (!cancelled && now >= deadline_) {
        g_cancellable_cancel(cancellable_);
        cancelled = true;
      }
      if (now >= deadline_ + kCancelGrace) {
        error_ = "no answer in time";
        return nullptr;  // p stays allocated: the call may still report into it
      }
      const auto until = cancelled ? deadline_ + kCancelGrace : deadline_;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
      g_source_set_callback(timer, WakeUp, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    GAsyncResult* res = p->result;
    delete p;
    if (cancelled) {
      // Finished only because of the cancel: count it as no answer.
      g_object_unref(res);
      error_ = "no answer in time";
      return nullptr;
    }
    return res;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point deadline_;
  GDBusConnection* connection_ = nullptr;
  std::string error_;
};

// Removes a file; a missing file is fine.
void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("Cannot remove file " + path + ": " + std::generic_category().message(errno));
}

}  // namespace

SystemSecretStore::SystemSecretStore(std::string fallbackFile, std::string account,
                                     std::chrono::milliseconds answerTimeout)
    : fallbackFile_(std::move(fallbackFile)), account_(std::move(account)), answerTimeout_(answerTimeout) {}

std::optional<std::string> SystemSecretStore::LoadPassword() {
  std::optional<std::string> value;
  bool answered = false;
  {
    ServiceCall call(answerTimeout_);
    if (call.Open()) {
      answered = call.Lookup(AccountAttribute(account_), value);
    }
  }
  if (answered && value) {
    usedFallback_ = false;
    where_ = kServiceName;
    return value;
  }
  // A password saved while no Secret Service answered stays usable once one does.
  std::optional<std::string> fromFile = ReadWholeFile(fallbackFile_);
  if (fromFile && !fromFile->empty()) {
    usedFallback_ = true;
    where_ = fallbackFile_;
    return fromFile;
  }
  usedFallback_ = false;
  where_ = answered ? kServiceName : fallbackFile_;
  return std::nullopt;
}

std::optional<std::string> SystemSecretStore::TakeNotice(PasswordMove move) {
  if (!usedFallback_ || noticeTold_) return std::nullopt;
  noticeTold_ = true;
  return std::string("No Secret Service answered; the PBX password was ") +
         (move == PasswordMove::kStored ? "saved to" : "read from") + " the owner-only file " + where_;
}

void SystemSecretStore::StorePassword(const std::string& password) {
  bool stored = false;
  {
    ServiceCall call(answerTimeout_);
    if (call.Open()) {
      const std::string account = AccountAttribute(account_);
      stored = password.empty() ? call.Clear(account) : call.Store(account, password);
    }
  }
  if (stored) {
    usedFallback_ = false;
    where_ = kServiceName;
    RemoveFile(fallbackFile_);  // no copy of the password stays behind in a plain file
    return;
  }
  usedFallback_ = !password.empty();
  where_ = fallbackFile_;
  if (password.empty())
    RemoveFile(fallbackFile_);
  else
    WriteFileAtomically(fallbackFile_, password);
}

}  // namespace tarvex
