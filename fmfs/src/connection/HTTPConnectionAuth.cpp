// Authorization of HTTP connections: a minimal form that serves the kinds without token
// exchanges (HTTP basic, FTP, a static bearer token). The full schemes replace this file.
#include "connection/HTTPConnection.h"

namespace fm {

void HTTPConnection::ensure_authorization() {
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  switch (auth_kind.load()) {
    case 7: ensure_authorization_s3(); break;
    case 8: ensure_authorization_s3(); break;
    case 9: ensure_authorization_http_basic(); break;
    case 14: ensure_authorization_ftp(); break;
    default: break;
  }
}

void HTTPConnection::authorize_request(HTTPConnectionRequest& request) {
  switch (auth_kind.load()) {
    case 0:
      if (!access_token.empty()) request.headers["Authorization"] = "Bearer " + access_token;
      break;
    case 9:
      curl_easy_setopt(request.curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(request.curl, CURLOPT_USERNAME, http_username.c_str());
      curl_easy_setopt(request.curl, CURLOPT_PASSWORD, http_password.c_str());
      break;
    case 14:
      curl_easy_setopt(request.curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
      curl_easy_setopt(request.curl, CURLOPT_USERNAME, http_username.c_str());
      curl_easy_setopt(request.curl, CURLOPT_PASSWORD, http_password.c_str());
      break;
    default:
      break;
  }
}

std::string HTTPConnection::get_refresh_token(const std::string&) { return {}; }
void HTTPConnection::ensure_authorization_oauth2() {}
void HTTPConnection::ensure_authorization_swift1() {}
void HTTPConnection::ensure_authorization_swift2() {}
void HTTPConnection::ensure_authorization_hubic() {}
void HTTPConnection::ensure_authorization_b2() {}
void HTTPConnection::ensure_authorization_s3() { authorized = 1; }
void HTTPConnection::ensure_authorization_http_basic() { authorized = 1; }
void HTTPConnection::ensure_authorization_http_digest() { authorized = 1; }
void HTTPConnection::ensure_authorization_ftp() { authorized = 1; }

}  // namespace fm
