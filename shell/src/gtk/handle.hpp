#pragma once
// Owners for the C resources of GLib, GIO, GTK and WebKit: the shell's one template
// (varnek_shell/handle.hpp), named once per type.

#include <glib-object.h>

#include "varnek_shell/handle.hpp"

namespace varnek_shell::gtk {

using varnek_shell::Handle;
using varnek_shell::RefPtr;

using CharPtr = Handle<gchar, g_free>;
using ErrorPtr = Handle<GError, g_error_free>;
using VariantPtr = Handle<GVariant, g_variant_unref>;
using BytesPtr = RefPtr<GBytes, g_bytes_ref, g_bytes_unref>;
template <typename T>
using ObjectPtr = RefPtr<T, g_object_ref, g_object_unref>;

// An error's text for a message; GLib leaves the error unset on some failures.
inline const char* error_text(const ErrorPtr& error) {
  return error ? error->message : "unknown error";
}

}  // namespace varnek_shell::gtk
