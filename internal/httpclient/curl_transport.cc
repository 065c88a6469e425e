/*
 * Sends HTTP requests through a libcurl that is loaded at run time. RoundTrip checks the request,
 * takes a handle from the idle pool or makes one, sets its options afresh and drives the transfer
 * in a poll loop on the calling thread. The libcurl callbacks fill a Response and an Exchange,
 * whose flags are weighed before the libcurl result code when the outcome is decided. A cancel
 * from another thread reaches the loop through a Waker. The idle pool of a transport is guarded by
 * a mutex, and its handles share DNS and TLS session data under separate locks.
 */
#include "internal/httpclient/curl_transport.h"

// The library is opened at run time: no call below goes to it directly.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/httpclient/url.h"
#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace httpclient {

namespace detail_httpclient_curl {

// libcurl, opened with its global set-up before the first exchange of the
// process, so that a run that sends nothing never loads it (nor its TLS and
// the libraries those bring). Read-only once made.
struct CurlLib {
  // decltype takes the exact signature from the header without referring to the symbol, so nothing
  // here needs libcurl at link time and calls through the pointer are still type checked.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  // Variadic: an argument is passed with the type it has, not converted to what the option
  // expects. An option that takes a long needs 1L rather than 1, and a large size needs a cast to
  // curl_off_t.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  // Why the library cannot be used; empty when it can.
  std::string error;
};

// Resolves the whole table before any entry is used, so a library lacking a function is refused
// here with an error instead of failing later through a null pointer. Global initialisation runs
// last, once nothing is missing.
CurlLib OpenCurl() {
  CurlLib lib;
  // The handle stays open for the life of the process.
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.error = fmt::format("load libcurl: {}", why != nullptr ? why : "unknown error");
    return lib;
  }
  auto find = [&](auto& function, const char* name) {
    void* address = dlsym(handle, name);
    if (address == nullptr && lib.error.empty()) {
      lib.error = fmt::format("load libcurl: {} is missing", name);
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
  };
  find(lib.global_init, "curl_global_init");
  find(lib.easy_init, "curl_easy_init");
  find(lib.easy_cleanup, "curl_easy_cleanup");
  find(lib.easy_reset, "curl_easy_reset");
  find(lib.easy_setopt, "curl_easy_setopt");
  find(lib.easy_getinfo, "curl_easy_getinfo");
  find(lib.easy_strerror, "curl_easy_strerror");
  find(lib.multi_init, "curl_multi_init");
  find(lib.multi_cleanup, "curl_multi_cleanup");
  find(lib.multi_add_handle, "curl_multi_add_handle");
  find(lib.multi_remove_handle, "curl_multi_remove_handle");
  find(lib.multi_perform, "curl_multi_perform");
  find(lib.multi_poll, "curl_multi_poll");
  find(lib.multi_wakeup, "curl_multi_wakeup");
  find(lib.multi_info_read, "curl_multi_info_read");
  find(lib.multi_strerror, "curl_multi_strerror");
  find(lib.share_init, "curl_share_init");
  find(lib.share_setopt, "curl_share_setopt");
  find(lib.share_cleanup, "curl_share_cleanup");
  find(lib.slist_append, "curl_slist_append");
  find(lib.slist_free_all, "curl_slist_free_all");
  if (!lib.error.empty()) return lib;
  if (CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    lib.error = fmt::format("initialise libcurl: {}", lib.easy_strerror(code));
  }
  return lib;
}

// The library; use its functions only when `error` is empty (every handle
// below exists only then).
const CurlLib& Curl() {
  static const CurlLib kLib = OpenCurl();
  return kLib;
}

// One reusable exchange handle: a multi handle that owns the connection
// cache and the easy handle driven through it.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }
};

// Wakes a multi poll from the thread that cancels a context. The multi
// pointer is cleared under the lock before the handle is reused, so a late
// callback never touches a handle that moved on.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  // The lock is held across the wakeup, so Detach cannot return while a wakeup is still using the
  // multi handle. multi_wakeup is the multi call that libcurl allows from another thread during a
  // poll.
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) Curl().multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// State of one exchange, reached from the libcurl callbacks.
struct Exchange {
  const ctx::Context* context = nullptr;
  Response* response = nullptr;
  // Largest body size in bytes; zero or less means no limit.
  int64_t cap = 0;
  bool cut_at_cap = false;
  std::chrono::milliseconds header_timeout{0};

  bool too_large = false;
  bool cut = false;
  bool status_seen = false;
  bool headers_complete = false;
  bool header_timed_out = false;
  bool canceled = false;
  // Unset until PrereqCallback runs, so time spent resolving and connecting is not counted against
  // the header timeout.
  std::optional<ctx::TimePoint> header_deadline;

  // Whether the exchange must stop now.
  bool ShouldStop() {
    if (context->Err()) {
      canceled = true;
      return true;
    }
    if (header_deadline && !headers_complete && ctx::Clock::now() >= *header_deadline) {
      header_timed_out = true;
      return true;
    }
    return false;
  }
};

// Appends body bytes up to the cap. With cap 10 and 8 bytes held, a chunk of 2 fits exactly. A
// chunk of 5 would make 13: with cut_at_cap its first 2 bytes are kept and cut is set, otherwise
// nothing is added and too_large is set.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string& body = ex->response->body;
  if (ex->cap > 0 && static_cast<int64_t>(body.size() + n) > ex->cap) {
    if (ex->cut_at_cap) {
      body.append(data, static_cast<size_t>(ex->cap) - body.size());
      ex->cut = true;
    } else {
      ex->too_large = true;
    }
    return 0;  // libcurl ends the transfer with a write error
  }
  body.append(data, n);
  return n;
}

// libcurl calls this once per complete header line. Lines that are ignored still return n, because
// any other count would abort the transfer.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  Response& r = *ex->response;
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx or a followed redirect came before).
    r.headers = Headers();
    r.body.clear();
    r.status = 0;
    size_t sp = line.find(' ');
    // Needs three characters after the space. In "HTTP/2 204" the space is at 6 and the size is
    // 10, so 6 + 4 just fits and the digits at 7 to 9 give 204. A short or non-numeric code leaves
    // the status at 0.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int status = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
      r.status = status;
    }
    ex->status_seen = true;
    ex->headers_complete = false;
    return n;
  }
  if (line.empty()) {
    // The blank line after an interim reply such as 100 does not complete the headers, so the
    // header deadline keeps running until the final reply. 101 is the exception, since no further
    // HTTP/1.1 reply has to follow it.
    if (r.status >= 200 || r.status == 101) ex->headers_complete = true;
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continues the previous value.
    if (!r.headers.empty()) {
      // The last field is rebuilt with the continuation joined by one space: "a" followed by the
      // line "  b" becomes "a b". A continuation before any field is ignored.
      auto fields = r.headers.fields();
      std::string value = fields.back().second;
      value += ' ';
      value += std::string(text::TrimSpace(line));
      std::string name = fields.back().first;
      Headers rebuilt;
      for (size_t i = 0; i + 1 < fields.size(); ++i) rebuilt.Add(fields[i].first, fields[i].second);
      rebuilt.Add(std::move(name), std::move(value));
      r.headers = std::move(rebuilt);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  r.headers.Add(std::string(name), std::string(value));
  return n;
}

// Lets a cancel or a header timeout take effect inside a long multi_perform. A non-zero return
// makes libcurl abort the transfer.
int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ShouldStop() ? 1 : 0;
}

// libcurl calls this when a connection is ready and the request is about to be sent, again for a
// followed redirect. Each hop therefore gets a fresh header deadline, and the completed headers of
// the previous hop no longer count.
int PrereqCallback(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->headers_complete = false;
  if (ex->header_timeout > std::chrono::milliseconds::zero()) {
    ex->header_deadline = ctx::Clock::now() + ex->header_timeout;
  }
  return CURL_PREREQFUNC_OK;
}

struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<size_t>(data)].lock();
}

void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<size_t>(data)].unlock();
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks methods and header names against the HTTP token characters. "X-Id" passes; an empty name,
// "X Id", "X:Id" and bytes outside ASCII do not.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A line break would end the field and start another one in the request, and a NUL would cut the
// text short where HeaderList passes it on as a C string. An empty value is accepted.
bool ValidHeaderValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Groups libcurl codes into failure kinds. Aborts and write errors caused by the callbacks above
// would land in the default case, so RoundTrip looks at the Exchange flags before it comes here.
FailureKind KindOfCode(CURLcode code, long os_errno, std::string_view reason) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::kResolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return FailureKind::kProxy;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::kTLS;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return FailureKind::kUnexpectedEOF;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::kTooManyRedirects;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // Either sign of a reset is enough: os_errno 0 with the text "Recv failure: Connection reset
      // by peer" still gives kConnectionReset. Other send and receive errors give kOther.
      if (os_errno == ECONNRESET || reason.find("reset by peer") != std::string_view::npos) {
        return FailureKind::kConnectionReset;
      }
      return FailureKind::kOther;
    default:
      return FailureKind::kOther;
  }
}

// Whether a proxy address names a loopback IP or "localhost". Addresses
// from the environment may come without a scheme.
bool IsLoopbackProxy(std::string_view proxy) {
  std::string text(text::TrimSpace(proxy));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = ParseURL(text);
  if (!url) return false;
  std::string host = url->Hostname();
  if (text::EqualFold(host, "localhost")) return true;
  auto addr = netip::ParseAddr(host);
  return addr && addr->Unmap().IsLoopback();
}

// A curl_slist owner.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    if (list != nullptr) Curl().slist_free_all(list);
  }
  // libcurl copies the line, so a temporary string will do. On failure it returns null and leaves
  // the old list intact; list is then left unchanged so that the destructor can free it.
  bool Append(const std::string& line) {
    curl_slist* next = Curl().slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace detail_httpclient_curl

using namespace detail_httpclient_curl;

struct CurlTransport::Impl {
  CurlTransportOptions options;
  ShareLocks share_locks;
  CURLSH* share = nullptr;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Handle>> idle;

  // libcurl and the share are made at the first exchange.
  std::once_flag ready_once;
  std::string ready_error;

  // Idle easy handles are attached to the share, and libcurl refuses to free a share that is still
  // in use, so they go first. Members are destroyed only after this body, so share_locks still
  // exists for the lock callbacks. If no share was made, libcurl is not loaded just to clean up.
  ~Impl() {
    idle.clear();
    if (share != nullptr) Curl().share_cleanup(share);
  }

  // Empty when libcurl is loaded and the share made, else why not.
  const std::string& Ready() {
    // Runs once per transport, and a failure is remembered for later calls. ready_error is not
    // written after this, so readers of the returned reference need no lock.
    std::call_once(ready_once, [this] {
      const CurlLib& lib = Curl();
      if (!lib.error.empty()) {
        ready_error = lib.error;
        return;
      }
      share = lib.share_init();
      if (share == nullptr) {
        ready_error = "initialise libcurl share";
        return;
      }
      lib.share_setopt(share, CURLSHOPT_USERDATA, &share_locks);
      lib.share_setopt(share, CURLSHOPT_LOCKFUNC, ShareLock);
      lib.share_setopt(share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
      lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      lib.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return ready_error;
  }

  // Takes the handle released last, whose connections have had the least time to go stale. Returns
  // null when libcurl cannot create both halves; the Handle destructor then frees whichever one
  // was made.
  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = Curl().multi_init();
    h->easy = Curl().easy_init();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    // Declared before the lock, so it is destroyed after the lock is released and closing
    // connections does not hold up other exchanges. With max_idle_handles 2 and two handles idle,
    // a third is closed; with 0 none is kept.
    std::unique_ptr<Handle> drop;
    std::lock_guard lock(pool_mu);
    if (idle.size() < options.max_idle_handles) {
      idle.push_back(std::move(h));
    } else {
      drop = std::move(h);
    }
  }

  // The proxy for a request to url ("" for none) and the no-proxy list.
  std::pair<std::string, std::string> ProxyFor(const URL& url) const {
    const ProxyConfig& p = options.proxy;
    std::string proxy;
    std::string no_proxy;
    switch (p.mode) {
      case ProxyConfig::Mode::kNone:
        break;
      case ProxyConfig::Mode::kURL:
        proxy = p.url;
        break;
      case ProxyConfig::Mode::kEnvironment: {
        env::OsEnv os_env;
        const env::Env& e = p.environment ? *p.environment : static_cast<const env::Env&>(os_env);
        auto first = [&](std::initializer_list<std::string_view> names) {
          for (std::string_view name : names) {
            std::string v(text::TrimSpace(e.Get(name)));
            if (!v.empty()) return v;
          }
          return std::string();
        };
        if (url.scheme == "https") {
          proxy = first({"HTTPS_PROXY", "https_proxy"});
        } else if (e.Lookup("REQUEST_METHOD").has_value()) {
          // Under CGI, HTTP_PROXY may come from a request header.
          proxy = first({"http_proxy"});
        } else {
          proxy = first({"HTTP_PROXY", "http_proxy"});
        }
        no_proxy = first({"NO_PROXY", "no_proxy"});
        break;
      }
    }
    // Applied last, so it overrides both a configured proxy and one from the environment.
    if (p.bypass_loopback && IsLoopbackHost(url.Hostname())) proxy.clear();
    return {proxy, no_proxy};
  }
};

CurlTransport::CurlTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CurlTransport::~CurlTransport() = default;

const CurlTransportOptions& CurlTransport::options() const { return impl_->options; }

// Swaps the pool out under the lock and closes the handles after releasing it. Handles used by a
// running exchange are not in the pool and may still be added to it afterwards.
void CurlTransport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Handle>> drop;
  {
    std::lock_guard lock(impl_->pool_mu);
    drop.swap(impl_->idle);
  }
}

// Only a fixed proxy address is checked here; ProxyFor reads environment proxies for each request.
// libcurl is not touched, so a failure to load it shows up in the first RoundTrip that gets past
// its request checks.
errs::Result<std::shared_ptr<CurlTransport>> NewCurlTransport(CurlTransportOptions options) {
  if (options.proxy.mode == ProxyConfig::Mode::kURL) {
    if (auto ok = ValidateProxyURL(options.proxy.url); !ok) {
      return errs::Fail(errs::Wrap(ok.error(), "invalid proxy address"));
    }
  }
  if (options.max_redirects < 0) options.max_redirects = 0;
  auto impl = std::make_unique<CurlTransport::Impl>();
  impl->options = std::move(options);
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(impl)));
}

// Runs one exchange and blocks until it ends. An HTTP status such as 404 is a normal Response; an
// error means that the exchange itself failed. The request is checked before libcurl is loaded, so
// a malformed one fails without it.
errs::Result<Response> CurlTransport::RoundTrip(const ctx::Context& context,
                                                const Request& request) {
  const std::string shown_url = RedactURL(request.url);
  // Filled in once the exchange runs: a failure after the reply's status
  // arrived keeps the status and the start of the body.
  Response response;
  auto fail = [&](FailureKind kind, std::string reason, errs::Error cause = errs::Error(),
                  bool started = false) {
    int status = started ? response.status : 0;
    std::string body_read =
        started ? response.body.substr(0, TransportError::kMaxBodyReadKept) : std::string();
    return errs::Fail(errs::Error(std::make_shared<TransportError>(
        kind, request.method, shown_url, std::move(reason), std::move(cause), started, status,
        std::move(body_read))));
  };

  if (errs::Error err = context.Err()) return fail(FailureKind::kCanceled, err.Message(), err);
  if (!ValidToken(request.method)) {
    return fail(FailureKind::kInvalidRequest,
                fmt::format("invalid method {}", text::Quote(request.method)));
  }
  auto url = ParseURL(request.url);
  if (!url) return fail(FailureKind::kInvalidRequest, url.error().Message());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(FailureKind::kInvalidRequest,
                fmt::format("unsupported protocol scheme {}", text::Quote(url->scheme)));
  }
  if (url->Hostname().empty()) return fail(FailureKind::kInvalidRequest, "no host in request URL");
  for (const auto& [name, value] : request.headers) {
    if (!ValidToken(name) || !ValidHeaderValue(value)) {
      return fail(FailureKind::kInvalidRequest,
                  fmt::format("invalid header field {}", text::Quote(name)));
    }
  }

  if (const std::string& why = impl_->Ready(); !why.empty()) return fail(FailureKind::kOther, why);
  const CurlLib& curl = Curl();
  std::unique_ptr<Handle> handle = impl_->Acquire();
  if (!handle) return fail(FailureKind::kOther, "cannot create a libcurl handle");
  CURL* easy = handle->easy;
  // A pooled handle still has the options of its last exchange, among them pointers to that call's
  // locals. The reset clears them, while the connection cache in the multi handle is kept.
  curl.easy_reset(easy);

  const CurlTransportOptions& opt = impl_->options;
  Exchange ex;
  ex.context = &context;
  ex.response = &response;
  ex.cap = request.max_response_bytes > 0 ? request.max_response_bytes : opt.max_response_bytes;
  // Cutting applies only to a limit the request sets itself. With cut_at_max set but no limit of
  // its own, a body beyond the transport's limit fails as too large.
  ex.cut_at_cap = request.cut_at_max && request.max_response_bytes > 0;
  ex.header_timeout = opt.response_header_timeout;

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HeaderList headers;
  bool header_ok = true;
  for (const auto& [name, value] : request.headers) {
    // libcurl reads "Name:" as an order to leave the header out; "Name;" is its form for sending
    // one with an empty value.
    header_ok &= headers.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  const bool has_body = !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  // libcurl would add a form content type and "Expect: 100-continue".
  if (has_body && !request.headers.Has("Content-Type")) header_ok &= headers.Append("Content-Type:");
  if (!request.headers.Has("Expect")) header_ok &= headers.Append("Expect:");
  if (!header_ok) return fail(FailureKind::kOther, "out of memory building headers");

  auto [proxy, no_proxy] = impl_->ProxyFor(*url);

  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // libcurl keeps pointers to this buffer and to the header list below, not copies, so both must
  // live until the transfer has ended.
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl.easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (!request.headers.Has("User-Agent") && !opt.user_agent.empty()) {
    curl.easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
  }
  if (!request.headers.Has("Accept-Encoding")) {
    curl.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  }

  if (request.method == "HEAD") {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (has_body) {
      // The length is given explicitly so that a body containing NUL bytes is sent whole. libcurl
      // does not copy the data, so request.body must stay unchanged until the transfer ends.
      curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Replaces only the method word. A POST goes without it so that libcurl can turn the request
    // into a GET on a redirect such as 303; a method set here would be kept across redirects.
    if (request.method != "POST" || !has_body) {
      curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  // A request can lower the transport's limit but not raise it: with a limit of 10, a request
  // asking for 5 gets 5, one asking for 20 gets 10, and -1 gets 10.
  const int redirects = request.max_redirects >= 0 ? std::min(request.max_redirects, opt.max_redirects)
                                                   : opt.max_redirects;
  if (redirects > 0) {
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(redirects));
  } else {
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (opt.connect_timeout > std::chrono::milliseconds::zero()) {
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  }
  if (opt.tcp_keepalive > std::chrono::seconds::zero()) {
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt.tcp_keepalive.count()));
    curl.easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt.tcp_keepalive.count()));
  }
  IPFamily family = opt.ip_family;
  if (family != IPFamily::kAny && opt.any_family_for_loopback_proxy && !proxy.empty() &&
      IsLoopbackProxy(proxy)) {
    family = IPFamily::kAny;
  }
  switch (family) {
    case IPFamily::kAny:
      curl.easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_WHATEVER);
      break;
    case IPFamily::kV4:
      curl.easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
      break;
    case IPFamily::kV6:
      curl.easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
      break;
  }
  // TLS verification of the peer and of the proxy is never turned off.
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // An explicit empty proxy also stops libcurl from reading the environment.
  curl.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl.easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps a proxy's reply to CONNECT away from HeaderCallback, which would otherwise record it as
  // the status and headers of the server.
  curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  curl.easy_setopt(easy, CURLOPT_PREREQFUNCTION, PrereqCallback);
  curl.easy_setopt(easy, CURLOPT_PREREQDATA, &ex);

  if (curl.multi_add_handle(handle->multi, easy) != CURLM_OK) {
    return fail(FailureKind::kOther, "cannot start the libcurl transfer");
  }
  // Shared ownership, because the cancel callback holds a copy that may outlast this call.
  auto waker = std::make_shared<Waker>();
  waker->multi = handle->multi;
  uint64_t registration = context.OnCancel([waker] { waker->Wake(); });

  bool done = false;
  CURLcode code = CURLE_OK;
  bool multi_failed = false;
  std::string multi_reason;
  while (true) {
    if (ex.ShouldStop()) break;
    int running = 0;
    CURLMcode mc = curl.multi_perform(handle->multi, &running);
    if (mc != CURLM_OK) {
      multi_failed = true;
      multi_reason = curl.multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl.multi_info_read(handle->multi, &queued)) {
      // The result is copied at once, since the message does not survive the removal of the easy
      // handle.
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        code = msg->data.result;
      }
    }
    if (done) break;
    if (ex.ShouldStop()) break;
    // One second is the longest wait between checks, and a nearer deadline shortens it. A deadline
    // already past gives 0 rather than a negative wait, and rounding up turns 0.4 ms into 1 ms, so
    // the loop does not spin through the last fraction. A wakeup sent just before the poll makes
    // it return at once.
    auto wait = std::chrono::milliseconds(1000);
    auto now = ctx::Clock::now();
    if (auto deadline = context.Deadline()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(*deadline - now, ctx::Duration::zero())));
    }
    if (ex.header_deadline && !ex.headers_complete) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(*ex.header_deadline - now, ctx::Duration::zero())));
    }
    mc = curl.multi_poll(handle->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) {
      multi_failed = true;
      multi_reason = curl.multi_strerror(mc);
      break;
    }
  }
  // Detaching comes first: from here on a late cancel finds a null pointer, so the multi handle
  // can pass to another exchange or be freed.
  waker->Detach();
  context.Unregister(registration);
  curl.multi_remove_handle(handle->multi, easy);

  long os_errno = 0;
  curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  char* effective = nullptr;
  curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // effective points into the easy handle, so it is copied before the handle is pooled or
  // destroyed below.
  response.url = effective != nullptr ? std::string(effective) : request.url;
  long status = 0;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) response.status = static_cast<int>(status);
  // A reply cut at the cap ends with CURLE_WRITE_ERROR, so its handle is not pooled even though
  // the caller gets a normal Response.
  const bool clean = done && code == CURLE_OK;
  // A handle whose transfer was cut short loses its connection anyway;
  // only cleanly finished handles go back to the pool.
  if (clean) {
    impl_->Release(std::move(handle));
  } else {
    handle.reset();
  }

  const bool started = ex.status_seen;
  // The flags are tested before the libcurl code because a stop made by a callback is reported
  // only as an abort or a write error. A transfer that finished before a cancel was noticed keeps
  // its own result.
  if (ex.canceled || (!done && context.Err())) {
    errs::Error err = context.Err();
    return fail(FailureKind::kCanceled, err.Message(), err, started);
  }
  if (ex.header_timed_out) {
    return fail(FailureKind::kTimeout, "timeout awaiting response headers", errs::Error(), started);
  }
  if (ex.too_large) {
    return fail(FailureKind::kResponseTooLarge,
                fmt::format("response body exceeds {} bytes", ex.cap), ErrResponseTooLarge(),
                started);
  }
  if (multi_failed) return fail(FailureKind::kOther, multi_reason, errs::Error(), started);
  // The transfer was stopped on purpose at the cap: what was read is the
  // answer.
  if (ex.cut && code == CURLE_WRITE_ERROR) return response;
  if (code != CURLE_OK) {
    // The buffer holds the more specific text if libcurl wrote one; otherwise the general text for
    // the code is used.
    std::string reason(error_buffer.data());
    if (reason.empty()) reason = curl.easy_strerror(code);
    return fail(KindOfCode(code, os_errno, reason), std::move(reason), errs::Error(), started);
  }
  return response;
}

// Accepts an address that has a host and one of four schemes. Others, such as socks4, are refused
// with the scheme named, before the host is looked at.
errs::Status ValidateProxyURL(std::string_view text) {
  auto url = ParseURL(text);
  if (!url) return errs::Fail(url.error());
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" &&
      url->scheme != "socks5h") {
    return errs::Fail(errs::Newf("unsupported proxy scheme {}", text::Quote(url->scheme)));
  }
  if (url->Hostname().empty()) return errs::Fail(errs::New("proxy address has no host"));
  return {};
}

// Judges the text alone, with no DNS lookup. "[::1]" loses its brackets before it is parsed as an
// address, and "api.localhost" matches by suffix while "localhost.example" does not. Text that is
// neither such a name nor an address is not loopback.
bool IsLoopbackHost(std::string_view host) {
  std::string h = text::AsciiToLower(text::TrimSpace(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || text::HasSuffix(h, ".localhost")) return true;
  auto addr = netip::ParseAddr(h);
  return addr && addr->Unmap().IsLoopback();
}

}  // namespace httpclient
