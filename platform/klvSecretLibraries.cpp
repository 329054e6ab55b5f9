// libsecret, and the GIO and GObject libraries it needs, are opened on their first use, not when
// the program starts: linked, they bring eight libraries (with libmount, libselinux and libffi)
// that the dynamic loader maps and binds before main runs, on every start of every program built
// on klv. The translator's window looks for the secret service only once its tray icon is up. The
// functions below stand in for the ones the secret store calls; GLib itself, which Qt loads
// anyway, stays linked.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/klvLazyLibrary.h"

namespace {

const char* const Purpose = "The desktop's secret service";

klv::TklvLazyLibrary& SecretLibrary() {
  static klv::TklvLazyLibrary library("libsecret-1.so.0", Purpose);
  return library;
}

klv::TklvLazyLibrary& GioLibrary() {
  static klv::TklvLazyLibrary library("libgio-2.0.so.0", Purpose);
  return library;
}

klv::TklvLazyLibrary& GObjectLibrary() {
  static klv::TklvLazyLibrary library("libgobject-2.0.so.0", Purpose);
  return library;
}

} // namespace

// This is the deleter of TGObject in the secret store, so every GDBusConnection and SecretService
// handle the store drops ends here. It comes from GObject, not GIO, though GIO objects pass
// through it.
KLV_STAND_IN void g_object_unref(gpointer object) {
  KLV_LAZY_FUNCTION(GObjectLibrary(), g_object_unref);
  real(object);
}

KLV_STAND_IN GQuark g_dbus_error_quark() {
  KLV_LAZY_FUNCTION(GioLibrary(), g_dbus_error_quark);
  return real();
}

KLV_STAND_IN gchar* g_dbus_address_get_for_bus_sync(GBusType busType, GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(GioLibrary(), g_dbus_address_get_for_bus_sync);
  return real(busType, cancellable, error);
}

KLV_STAND_IN GDBusConnection* g_dbus_connection_new_for_address_sync(const gchar* address, GDBusConnectionFlags flags,
                                                                     GDBusAuthObserver* observer,
                                                                     GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(GioLibrary(), g_dbus_connection_new_for_address_sync);
  return real(address, flags, observer, cancellable, error);
}

// The probe's Ping goes through here with its 5000 ms limit. Every argument is passed on unchanged
// and in order, as the signature must match gio.h exactly.
KLV_STAND_IN GVariant* g_dbus_connection_call_sync(GDBusConnection* connection, const gchar* busName,
                                                   const gchar* objectPath, const gchar* interfaceName,
                                                   const gchar* methodName, GVariant* parameters,
                                                   const GVariantType* replyType, GDBusCallFlags flags, gint timeoutMs,
                                                   GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(GioLibrary(), g_dbus_connection_call_sync);
  return real(connection, busName, objectPath, interfaceName, methodName, parameters, replyType, flags, timeoutMs,
              cancellable, error);
}

KLV_STAND_IN gboolean g_dbus_connection_close_sync(GDBusConnection* connection, GCancellable* cancellable,
                                                   GError** error) {
  KLV_LAZY_FUNCTION(GioLibrary(), g_dbus_connection_close_sync);
  return real(connection, cancellable, error);
}

// This returns the process's shared session connection. The store takes it only to switch off
// exit-on-close before libsecret adopts it, then drops its own reference.
KLV_STAND_IN GDBusConnection* g_bus_get_sync(GBusType busType, GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(GioLibrary(), g_bus_get_sync);
  return real(busType, cancellable, error);
}

KLV_STAND_IN void g_dbus_connection_set_exit_on_close(GDBusConnection* connection, gboolean exitOnClose) {
  KLV_LAZY_FUNCTION(GioLibrary(), g_dbus_connection_set_exit_on_close);
  real(connection, exitOnClose);
}

// The store calls this with SECRET_SERVICE_OPEN_SESSION as the probe's last step.
KLV_STAND_IN SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable,
                                                    GError** error) {
  KLV_LAZY_FUNCTION(SecretLibrary(), secret_service_get_sync);
  return real(flags, cancellable, error);
}

// ServiceLookup treats a set error as a failure and a null result with no error as an item that is
// not there.
KLV_STAND_IN gchar* secret_password_lookupv_sync(const SecretSchema* schema, GHashTable* attributes,
                                                 GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(SecretLibrary(), secret_password_lookupv_sync);
  return real(schema, attributes, cancellable, error);
}

// Protect stores each new item under a random id in the default collection.
KLV_STAND_IN gboolean secret_password_storev_sync(const SecretSchema* schema, GHashTable* attributes,
                                                  const gchar* collection, const gchar* label, const gchar* password,
                                                  GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(SecretLibrary(), secret_password_storev_sync);
  return real(schema, attributes, collection, label, password, cancellable, error);
}

KLV_STAND_IN gboolean secret_password_clearv_sync(const SecretSchema* schema, GHashTable* attributes,
                                                  GCancellable* cancellable, GError** error) {
  KLV_LAZY_FUNCTION(SecretLibrary(), secret_password_clearv_sync);
  return real(schema, attributes, cancellable, error);
}

// This is the deleter of TSecretPassword, so a looked-up password is released through libsecret's
// own function.
KLV_STAND_IN void secret_password_free(gchar* password) {
  KLV_LAZY_FUNCTION(SecretLibrary(), secret_password_free);
  real(password);
}
