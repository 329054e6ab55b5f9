// A stand-in of the desktop's secret service (org.freedesktop.secrets) on a session bus, for the
// tests of the secret store: one unlocked collection "login", also reached through the alias
// "default", with its items in memory. Secrets travel in the protocol's "plain" session only;
// the encrypted session is answered as not supported, which the protocol allows and libsecret
// handles by falling back to "plain". It serves on a thread of its own with its own main context.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klvtest {

// A private session bus (a real dbus-daemon, allowing everything to everyone) in the folder
// Dir; Address() is empty when dbus-daemon cannot run.
class TPrivateBus {
public:
  explicit TPrivateBus(const std::string& aDir) {
    const std::string config = aDir + "/bus.conf";
    // With listen unix:dir, the daemon picks the socket name itself inside aDir, so the address is
    // read back from the daemon rather than built here.
    std::ofstream(config)
        << "<busconfig><type>session</type><listen>unix:dir=" << aDir
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // dbus-daemon writes its address to the write end of this pipe, ending with a newline.
    int fds[2];
    if (::pipe(fds) != 0) return;
    // If fork fails, FPid is negative: the parent reads end-of-file at once, Address() stays empty
    // and the destructor signals nothing.
    FPid = ::fork();
    // In the child, a failed execlp ends in _exit(127), so none of the test's own code runs twice.
    // The pipe then closes with nothing written, and Address() is empty.
    if (FPid == 0) {
      ::close(fds[0]);
      const int quiet = ::open("/dev/null", O_WRONLY); // its notes on limits it cannot raise
      // stderr goes to /dev/null only when that file opens; otherwise the daemon keeps the test's
      // stderr.
      if (quiet >= 0) ::dup2(quiet, 2);
      const std::string fd = "--print-address=" + std::to_string(fds[1]);
      const std::string conf = "--config-file=" + config;
      ::execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", fd.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its copy of the write end first, so read returns 0 instead of blocking if
    // the daemon never starts. The newline ends the address and is not kept.
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') FAddress += ch;
    ::close(fds[0]);
  }
  ~TPrivateBus() {
    // Only a child that was started gets a signal; waitpid reaps it so it does not outlive the
    // test.
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  const std::string& Address() const { return FAddress; }

private:
  pid_t FPid = -1;
  std::string FAddress;
};

// Sets DBUS_SESSION_BUS_ADDRESS for the life of the object.
class TSessionBusAddress {
public:
  explicit TSessionBusAddress(const std::string& address) {
    // Remembers whether the variable was set at all, even to an empty value, so the destructor
    // either restores it or unsets it.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) FOld = old, FHad = true;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~TSessionBusAddress() {
    if (FHad) ::setenv("DBUS_SESSION_BUS_ADDRESS", FOld.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

private:
  std::string FOld;
  bool FHad = false;
};

// Drops libsecret's connection to the service of this process, before the bus goes away.
inline void DisconnectSecretService() { secret_service_disconnect(); }

// Method calls and property reads run on the serving thread, while Items, Reads and SetRefuseItems
// are called from the test thread. FItems is therefore shared under FMutex, and the counters and
// flags are atomics.
class TSecretServiceStandIn {
public:
  // Path is the item's object path, numbered under the login collection on creation. Attributes
  // must match exactly, both for CreateItem's replace and key by key in SearchItems.
  struct TItem {
    std::string Path, Label, Secret;
    std::map<std::string, std::string> Attributes;
  };

  // Serves on the bus at Address; Running() tells whether it owns the service's name.
  explicit TSecretServiceStandIn(const std::string& address) : FAddress(address) {
    // Blocks until Serve has tried to connect and to take the name, so Running() is settled when
    // the constructor returns, whether or not the bus could be reached.
    FThread = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> lock(FMutex);
    FReady.wait(lock, [this] { return FStarted; });
  }
  ~TSecretServiceStandIn() {
    if (FRunning) {
      // The loop runs in FContext on the serving thread, so the quit is posted there as an idle
      // source carrying FLoop. When not running, Serve has already returned and join only collects
      // the thread.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          FLoop, nullptr);
      g_source_attach(quit, FContext);
      g_source_unref(quit);
    }
    FThread.join();
  }

  bool Running() const { return FRunning; }
  std::vector<TItem> Items() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FItems;
  }
  // How many times secrets were asked for.
  int Reads() const { return FReads; }
  // Makes CreateItem fail, as a service whose keyring cannot be unlocked does.
  void SetRefuseItems(bool value) { FRefuseItems = value; }

private:
  // Both this path and the default alias path answer as this one collection.
  static constexpr const char* CollectionPath = "/org/freedesktop/secrets/collection/login";

  // Introspection data for the three interfaces. Register looks each interface up here by name,
  // and GDBus routes only the methods and properties declared here to OnCall and OnProperty.
  static const char* Xml() {
    return "<node>"
           "<interface name='org.freedesktop.Secret.Service'>"
           "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
           "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
           "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
           "<arg type='ao' direction='out'/></method>"
           "<method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/>"
           "<arg type='o' direction='out'/></method>"
           "<method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
           "<arg type='a{o(oayays)}' direction='out'/></method>"
           "<method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
           "<property name='Collections' type='ao' access='read'/>"
           "</interface>"
           "<interface name='org.freedesktop.Secret.Collection'>"
           "<method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>"
           "<arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
           "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/></method>"
           "<property name='Items' type='ao' access='read'/>"
           "<property name='Label' type='s' access='read'/>"
           "<property name='Locked' type='b' access='read'/>"
           "</interface>"
           "<interface name='org.freedesktop.Secret.Item'>"
           "<method name='Delete'><arg type='o' direction='out'/></method>"
           "<method name='GetSecret'><arg type='o' direction='in'/><arg type='(oayays)' direction='out'/></method>"
           "<property name='Label' type='s' access='read'/>"
           "<property name='Attributes' type='a{ss}' access='read'/>"
           "<property name='Locked' type='b' access='read'/>"
           "</interface>"
           "</node>";
  }

  void Serve() {
    FContext = g_main_context_new();
    // With FContext as this thread's default before connecting, the connection's dispatch and
    // every object registration use this thread's loop instead of the global default context.
    g_main_context_push_thread_default(FContext);
    FLoop = g_main_loop_new(FContext, FALSE);
    FNode = g_dbus_node_info_new_for_xml(Xml(), nullptr);
    // AUTHENTICATION_CLIENT together with MESSAGE_BUS_CONNECTION connects to the bus as a bus
    // client. A null result, such as with an empty address, leaves FRunning false.
    FConnection = g_dbus_connection_new_for_address_sync(
        FAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (FConnection) {
      // The objects are registered before the name is requested, so a client that sees the name
      // owned finds them already in place.
      Register("/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
      Register(CollectionPath, "org.freedesktop.Secret.Collection");
      Register("/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection");
      // A synchronous call that waits up to 5000 ms, made before the loop runs.
      GVariant* reply = g_dbus_connection_call_sync(
          FConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      // No reply, or any result other than 1, keeps FRunning false: the loop never runs and Serve
      // tears down at once.
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        FRunning = result == 1; // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      // FStarted is set under FMutex and notified afterwards, so the constructor's wait cannot
      // miss it.
      std::lock_guard<std::mutex> lock(FMutex);
      FStarted = true;
    }
    FReady.notify_all();
    // Runs until the destructor's idle source quits it.
    if (FRunning) g_main_loop_run(FLoop);
    if (FConnection) {
      // FRegistrations is touched only on this thread. It includes the items added by CreateItem,
      // and they are unregistered before the connection closes.
      for (guint id : FRegistrations) g_dbus_connection_unregister_object(FConnection, id);
      g_dbus_connection_close_sync(FConnection, nullptr, nullptr);
      g_object_unref(FConnection);
    }
    g_dbus_node_info_unref(FNode);
    g_main_loop_unref(FLoop);
    g_main_context_pop_thread_default(FContext);
    g_main_context_unref(FContext);
  }

  // An interface missing from Xml(), or a path that is already registered, makes GDBus return 0,
  // and that id is not kept. this comes back as the user data in OnCall and OnProperty.
  void Register(const std::string& path, const char* interface) {
    static const GDBusInterfaceVTable vtable = {
        &TSecretServiceStandIn::OnCall, &TSecretServiceStandIn::OnProperty, nullptr, {}};
    const guint id = g_dbus_connection_register_object(FConnection, path.c_str(),
                                                       g_dbus_node_info_lookup_interface(FNode, interface), &vtable,
                                                       this, nullptr, nullptr);
    if (id) FRegistrations.push_back(id);
  }

  // The items whose attributes include every one of Wanted.
  GVariant* Matching(GVariant* aWanted) {
    std::map<std::string, std::string> wanted;
    GVariantIter iter;
    const char *key, *value;
    g_variant_iter_init(&iter, aWanted);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) wanted[key] = value;
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    // The lock is taken only after the arguments are parsed, and held while FItems is scanned.
    std::lock_guard<std::mutex> lock(FMutex);
    for (const auto& item : FItems) {
      bool all = true;
      for (const auto& [k, v] : wanted) {
        const auto at = item.Attributes.find(k);
        all = all && at != item.Attributes.end() && at->second == v;
      }
      if (all) g_variant_builder_add(&paths, "o", item.Path.c_str());
    }
    return g_variant_builder_end(&paths);
  }

  static GVariant* SecretOf(const std::string& secret) {
    // The secret struct holds the shared session path, empty parameters (the plain session carries
    // none), the stored bytes and text/plain as the content type, whatever was stored.
    return g_variant_new("(o@ay@ays)", "/org/freedesktop/secrets/session/1",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain");
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                     GVariant* args, GDBusMethodInvocation* call, gpointer self) {
    // A static trampoline: GDBus calls a plain function, which forwards to the object passed at
    // registration.
    static_cast<TSecretServiceStandIn*>(self)->Handle(path, interface, method, args, call);
  }

  void Handle(const std::string& path, const std::string& interface, const std::string& method, GVariant* args,
              GDBusMethodInvocation* call) {
    if (method == "OpenSession") {
      const char* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(args, "(&sv)", &algorithm, &input);
      // The "v" format gives a new reference; it is released here because the value is not used.
      g_variant_unref(input);
      if (std::string(algorithm) != "plain")
        return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                          "only the plain session");
      // The output is an empty string, and every session gets the same path, the one SecretOf puts
      // in each secret.
      return g_dbus_method_invocation_return_value(
          call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
    }
    // Service.SearchItems answers (unlocked, locked) with nothing locked; Collection.SearchItems
    // answers only the one array. found is floating, so "@ao" hands it to the reply.
    if (method == "SearchItems") {
      GVariant* wanted = g_variant_get_child_value(args, 0);
      GVariant* found = Matching(wanted);
      g_variant_unref(wanted);
      if (interface == "org.freedesktop.Secret.Collection")
        return g_dbus_method_invocation_return_value(call, g_variant_new("(@ao)", found));
      return g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ao@ao)", found, g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0)));
    }
    // Every object is reported as unlocked just as it was asked for, with "/" meaning that no
    // prompt is needed.
    if (method == "Unlock") {
      GVariant* objects = g_variant_get_child_value(args, 0);
      return g_dbus_method_invocation_return_value(call, g_variant_new("(@aoo)", objects, "/"));
    }
    // Any alias name resolves to the login collection.
    if (method == "ReadAlias") return g_dbus_method_invocation_return_value(call, g_variant_new("(o)", CollectionPath));
    // Counts every secret request, even a GetSecret for an unknown path.
    if (method == "GetSecrets" || method == "GetSecret") ++FReads;
    if (method == "GetSecrets") {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
      GVariantIter iter;
      const char* wanted;
      GVariant* paths = g_variant_get_child_value(args, 0);
      g_variant_iter_init(&iter, paths);
      std::lock_guard<std::mutex> lock(FMutex);
      // Paths with no item are left out of the answer instead of failing the call.
      while (g_variant_iter_next(&iter, "&o", &wanted))
        for (const auto& item : FItems)
          if (item.Path == wanted) g_variant_builder_add(&out, "{o@(oayays)}", wanted, SecretOf(item.Secret));
      g_variant_unref(paths);
      return g_dbus_method_invocation_return_value(call, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&out)));
    }
    if (method == "GetSecret") {
      // Looks up the object path the call was made on; an unknown path fails with NoSuchObject.
      std::lock_guard<std::mutex> lock(FMutex);
      for (const auto& item : FItems)
        if (item.Path == path)
          return g_dbus_method_invocation_return_value(call, g_variant_new("(@(oayays))", SecretOf(item.Secret)));
      return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.NoSuchObject",
                                                        path.c_str());
    }
    if (method == "Delete") {
      {
        std::lock_guard<std::mutex> lock(FMutex);
        // Removes the item from FItems; "/" means that no prompt is needed.
        std::erase_if(FItems, [&](const TItem& i) { return i.Path == path; });
      }
      return g_dbus_method_invocation_return_value(call, g_variant_new("(o)", "/"));
    }
    if (method == "CreateItem") {
      // Checked before the arguments are read, so a refused call stores nothing.
      if (FRefuseItems)
        return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.IsLocked",
                                                          "the collection is locked");
      GVariant *properties = nullptr, *secret = nullptr;
      gboolean replace = FALSE;
      // The "@" formats give new references to properties and secret, which are released below.
      g_variant_get(args, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
      TItem item;
      const char* label = nullptr;
      if (g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label)) item.Label = label;
      if (GVariant* attributes =
              g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"))) {
        GVariantIter iter;
        const char *k, *v;
        g_variant_iter_init(&iter, attributes);
        while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) item.Attributes[k] = v;
        g_variant_unref(attributes);
      }
      // Child 2 of (oayays) is the secret's bytes; the session path, parameters and content type
      // sent with it are ignored.
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
      item.Secret.assign(bytes, size);
      g_variant_unref(value);
      g_variant_unref(secret);
      g_variant_unref(properties);
      std::string path;
      {
        std::lock_guard<std::mutex> lock(FMutex);
        // With replace, every stored item whose attributes equal the new ones takes the new secret
        // and label, and path ends as the last such item's path. Without a match, a new item gets
        // the next number; the first is ".../collection/login/1".
        for (auto& old : FItems)
          if (replace && old.Attributes == item.Attributes) {
            old.Secret = item.Secret;
            old.Label = item.Label;
            path = old.Path;
          }
        if (path.empty()) {
          path = item.Path = std::string(CollectionPath) + "/" + std::to_string(++FLastItem);
          FItems.push_back(item);
        }
      }
      // path equals item.Path only for a new item, because a replaced one leaves item.Path empty.
      // Only new items get an object registered, after FMutex is released.
      if (path == item.Path) Register(path, "org.freedesktop.Secret.Item");
      return g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", path.c_str(), "/"));
    }
    // The fallback for any method name not handled above.
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar* aInterface,
                              const gchar* aName, GError**, gpointer self) {
    // Collections and Locked are answered without the lock, and Locked is false for every object.
    auto* me = static_cast<TSecretServiceStandIn*>(self);
    const std::string name = aName, interface = aInterface;
    if (name == "Collections") {
      const char* paths[] = {CollectionPath};
      return g_variant_new_objv(paths, 1);
    }
    if (name == "Locked") return g_variant_new_boolean(FALSE);
    std::lock_guard<std::mutex> lock(me->FMutex);
    // Items lists every stored item, for the collection and its alias alike.
    if (name == "Items") {
      GVariantBuilder paths;
      g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
      for (const auto& item : me->FItems) g_variant_builder_add(&paths, "o", item.Path.c_str());
      return g_variant_builder_end(&paths);
    }
    // On an item's path, Label gives the label and any other name gives the attribute map.
    for (const auto& item : me->FItems)
      if (item.Path == path) {
        if (name == "Label") return g_variant_new_string(item.Label.c_str());
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [k, v] : item.Attributes) g_variant_builder_add(&attributes, "{ss}", k.c_str(), v.c_str());
        return g_variant_builder_end(&attributes);
      }
    // For a path that is no item, the collection's Label reads "Login"; anything else returns
    // null.
    return interface == "org.freedesktop.Secret.Collection" ? g_variant_new_string("Login") : nullptr;
  }

  std::string FAddress;
  std::thread FThread;
  mutable std::mutex FMutex;
  std::condition_variable FReady;
  // Guarded by FMutex; only the constructor waits on it, through FReady.
  bool FStarted = false;
  // Written once by Serve, then read by the test thread and the destructor.
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FRefuseItems{false};
  std::atomic<int> FReads{0};
  GMainContext* FContext = nullptr;
  GMainLoop* FLoop = nullptr;
  GDBusNodeInfo* FNode = nullptr;
  GDBusConnection* FConnection = nullptr;
  // Used only on the serving thread, so it is not under FMutex.
  std::vector<guint> FRegistrations;
  std::vector<TItem> FItems;
  // Only ever incremented, so the number of a deleted item is not handed out again.
  int FLastItem = 0;
};

} // namespace klvtest
