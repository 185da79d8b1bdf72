// The local scheme: WebKit's requests on the local origin, answered from the embedded files.
#include <libsoup/soup.h>

#include <cstdint>
#include <vector>

#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"
#include "varnek_shell/asset_protocol.hpp"

namespace varnek_shell::gtk {

namespace {

using Body = std::vector<std::uint8_t>;
using HeadersPtr = Handle<SoupMessageHeaders, soup_message_headers_unref>;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // Runs on the UI thread for each request on the local scheme. The core comes from the pointer
  // held since registration.
  const detail::Core& core = *CoreData::peek(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = serve_asset(core.assets, uri ? uri : "", kLocalOrigin, kLocalOrigin);

  // The stream reads the answer's own bytes, which it lets go when it is done with them.
  auto* body = static_cast<Body*>(UserData<Body>::give(std::move(answer.body)));
  const BytesPtr bytes = BytesPtr::adopt(
      g_bytes_new_with_free_func(body->data(), body->size(), UserData<Body>::destroy, body));
  const auto stream =
      ObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));

  const auto response =
      ObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  // The reason phrase is "OK" for status 200 and "Internal Server Error" for every other status.
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  HeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  // Replaced after the loop, so the answer ends with a single Content-Type equal to content_type,
  // whatever its header list held.
  soup_message_headers_replace(headers.get(), "Content-Type", answer.content_type.c_str());
  // take() gives up ownership, and the response receives the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.take());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const std::shared_ptr<detail::Core>& core) {
  const std::string scheme(kLocalScheme);
  // The core stays referenced while the scheme is registered, and CoreData::destroy lets it go
  // when WebKit drops the handler.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                         CoreData::give(core), CoreData::destroy);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled: module scripts with "crossorigin" load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace varnek_shell::gtk
