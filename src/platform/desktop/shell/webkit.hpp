// WebKitGTK is loaded when the first window opens, not when the program
// starts: a process that never shows the page (a console mode) then maps
// neither the browser engine nor the forty-odd libraries it brings, which
// are most of such a process's memory. Calls go through this table; its
// entries have the exact types of the functions the headers declare.
#pragma once

#include <webkit2/webkit2.h>

#include "base/error.hpp"

namespace tovu::shell {

// The single list of engine functions the program may call, expanded twice: into the pointer
// members of the table below, and into the lookups of the loader. X(webkit_web_view_reload), for
// example, becomes a member of that name and a dlsym of the text "webkit_web_view_reload". A name
// must be declared by the included headers, or its type cannot be formed, and be exported by the
// loaded library or one of its dependencies, since one missing name makes the whole load fail.
#define TOVU_WEBKIT_FUNCTIONS(X)                                         \
  X(jsc_context_get_type)                                                \
  X(jsc_value_get_context)                                               \
  X(jsc_value_is_object)                                                 \
  X(jsc_value_is_string)                                                 \
  X(jsc_value_is_undefined)                                              \
  X(jsc_value_new_string)                                                \
  X(jsc_value_object_get_property)                                       \
  X(jsc_value_to_json)                                                   \
  X(jsc_value_to_string)                                                 \
  X(soup_message_headers_append)                                         \
  X(soup_message_headers_foreach)                                        \
  X(soup_message_headers_new)                                            \
  X(webkit_memory_pressure_settings_free)                                \
  X(webkit_memory_pressure_settings_new)                                 \
  X(webkit_memory_pressure_settings_set_conservative_threshold)          \
  X(webkit_memory_pressure_settings_set_memory_limit)                    \
  X(webkit_memory_pressure_settings_set_poll_interval)                   \
  X(webkit_navigation_action_get_request)                                \
  X(webkit_navigation_policy_decision_get_navigation_action)             \
  X(webkit_navigation_policy_decision_get_type)                          \
  X(webkit_policy_decision_ignore)                                       \
  X(webkit_script_message_reply_ref)                                     \
  X(webkit_script_message_reply_return_error_message)                    \
  X(webkit_script_message_reply_return_value)                            \
  X(webkit_script_message_reply_unref)                                   \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled)         \
  X(webkit_security_manager_register_uri_scheme_as_secure)               \
  X(webkit_settings_new)                                                 \
  X(webkit_settings_set_enable_back_forward_navigation_gestures)         \
  X(webkit_settings_set_enable_developer_extras)                         \
  X(webkit_uri_request_get_uri)                                          \
  X(webkit_uri_scheme_request_finish_with_response)                      \
  X(webkit_uri_scheme_request_get_http_headers)                          \
  X(webkit_uri_scheme_request_get_http_method)                           \
  X(webkit_uri_scheme_request_get_type)                                  \
  X(webkit_uri_scheme_request_get_uri)                                   \
  X(webkit_uri_scheme_response_new)                                      \
  X(webkit_uri_scheme_response_set_content_type)                         \
  X(webkit_uri_scheme_response_set_http_headers)                         \
  X(webkit_uri_scheme_response_set_status)                               \
  X(webkit_user_content_manager_add_script)                              \
  X(webkit_user_content_manager_new)                                     \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                              \
  X(webkit_user_script_unref)                                            \
  X(webkit_web_context_get_security_manager)                             \
  X(webkit_web_context_get_type)                                         \
  X(webkit_web_context_register_uri_scheme)                              \
  X(webkit_web_view_call_async_javascript_function)                      \
  X(webkit_web_view_call_async_javascript_function_finish)               \
  X(webkit_web_view_evaluate_javascript)                                 \
  X(webkit_web_view_evaluate_javascript_finish)                          \
  X(webkit_web_view_get_snapshot)                                        \
  X(webkit_web_view_get_snapshot_finish)                                 \
  X(webkit_web_view_get_type)                                            \
  X(webkit_web_view_load_uri)                                            \
  X(webkit_web_view_reload)                                              \
  X(webkit_website_data_manager_new_ephemeral)

// Every entry is null until the loader has run, and a call through a null entry crashes. There is
// no lock: the entries are written inside the one-time load and only read afterwards, so a thread
// that has seen LoadWebKit succeed also sees them filled.
struct WebKit {
// The function is named with a leading :: because the member carries the same name. Inside
// decltype it is not evaluated, so it gives the exact pointer type without making the linker ask
// for the library.
#define TOVU_WEBKIT_ENTRY(fn) decltype(&::fn) fn = nullptr;
  TOVU_WEBKIT_FUNCTIONS(TOVU_WEBKIT_ENTRY)
#undef TOVU_WEBKIT_ENTRY
};

// Loads the library once (it stays loaded); later calls give the first
// answer. The error names the library or the missing function.
base::Status LoadWebKit();
// The table; only after LoadWebKit succeeded.
const WebKit& Wk();

// WebKit's own cast macros call the type function directly, which would tie the program to the
// library at link time; these casts fetch the type through the table instead. They hand back the
// same pointer and take no reference, so ownership stays as it was. The table must be loaded
// before they are used.
inline WebKitWebView* AsWebView(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, Wk().webkit_web_view_get_type(), WebKitWebView);
}
inline WebKitURISchemeRequest* AsSchemeRequest(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, Wk().webkit_uri_scheme_request_get_type(), WebKitURISchemeRequest);
}
// Fits only the navigation and new-window decisions. The decide-policy signal also delivers
// response decisions, which are of another type, so the caller has to look at the decision type
// before casting.
inline WebKitNavigationPolicyDecision* AsNavigationDecision(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, Wk().webkit_navigation_policy_decision_get_type(),
                                    WebKitNavigationPolicyDecision);
}
// A caller that wants to keep the context beyond the current callback has to take its own
// reference, as the script message handler does before it stores one.
inline JSCContext* AsJsContext(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, Wk().jsc_context_get_type(), JSCContext);
}

}  // namespace tovu::shell
