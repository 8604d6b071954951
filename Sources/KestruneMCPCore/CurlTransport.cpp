// CurlTransport on libcurl. The library is opened with dlopen on the first
// send rather than linked: it drags in dozens of shared libraries whose
// loading would slow every start, and most sessions never send anything.
#include "CurlTransport.hpp"

// Only types and constants come from the header; every call goes through
// the table below.
#define CURL_DISABLE_TYPECHECK 1
#define CURL_NO_OLDIES 1
#include <curl/curl.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

namespace kestrune {
namespace {

/// The libcurl entry points the transport uses. Filled once, read-only after.
struct CurlAPI {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  /// Empty when the table is usable; otherwise why it is not.
  std::string failure;
};

template <class Function>
bool resolve(void* library, const char* name, Function& slot, std::string& failure) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  if (slot == nullptr && failure.empty()) failure = std::string("libcurl.so.4 has no symbol ") + name;
  return slot != nullptr;
}

CurlAPI loadCurl() {
  CurlAPI api;
  // Never closed: the table is used until the process exits.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    api.failure = std::string("could not load libcurl: ") + (reason ? reason : "libcurl.so.4 not found");
    return api;
  }
  resolve(library, "curl_global_init", api.globalInit, api.failure);
  resolve(library, "curl_easy_init", api.easyInit, api.failure);
  resolve(library, "curl_easy_setopt", api.easySetopt, api.failure);
  resolve(library, "curl_easy_perform", api.easyPerform, api.failure);
  resolve(library, "curl_easy_getinfo", api.easyGetinfo, api.failure);
  resolve(library, "curl_easy_cleanup", api.easyCleanup, api.failure);
  resolve(library, "curl_easy_strerror", api.easyStrerror, api.failure);
  resolve(library, "curl_slist_append", api.slistAppend, api.failure);
  resolve(library, "curl_slist_free_all", api.slistFreeAll, api.failure);
  if (!api.failure.empty()) return api;
  // No TLS or socket subsystems to set up for plain HTTP on Linux.
  if (CURLcode code = api.globalInit(CURL_GLOBAL_NOTHING); code != CURLE_OK) {
    api.failure = std::string("could not initialise libcurl: ") + api.easyStrerror(code);
  }
  return api;
}

/// Loaded on first use; the initialisation of a function-local static runs
/// exactly once even when several threads send at the same moment.
const CurlAPI& curl() {
  static const CurlAPI api = loadCurl();
  return api;
}

struct EasyCleanup {
  decltype(&curl_easy_cleanup) cleanup;
  void operator()(CURL* handle) const { cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  decltype(&curl_slist_free_all) freeAll;
  void operator()(curl_slist* list) const { freeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

TransportError mapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return TransportError::connectionRefused();
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::timedOut();
    default:
      return TransportError::other(curl().easyStrerror(code));
  }
}

/// curl reads 0 as "no limit"; a zero or negative time-out must expire at
/// once instead.
long timeoutMillis(std::chrono::milliseconds timeout) {
  static_assert(sizeof(std::chrono::milliseconds::rep) <= sizeof(long), "curl takes a long");
  return timeout.count() > 0 ? static_cast<long>(timeout.count()) : 1L;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool hasHeader(const HTTPRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& entry) { return equalsIgnoringASCIICase(entry.first, name); });
}

/// The request's headers as curl lines, plus two suppressions: no
/// "Expect: 100-continue" (which stalls larger bodies for a second) and no
/// form Content-Type that curl would otherwise invent for a POST.
Expected<HeaderList, TransportError> headerLines(const CurlAPI& api, const HTTPRequest& request) {
  HeaderList list(nullptr, SlistFree{api.slistFreeAll});
  auto append = [&](const std::string& line) {
    curl_slist* extended = api.slistAppend(list.get(), line.c_str());
    if (extended == nullptr) return false;
    (void)list.release();  // `extended` is the same list, one entry longer
    list.reset(extended);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name:" would remove the header; "Name;" is curl's way to send it empty.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return TransportError::other("out of memory");
  }
  if (!hasHeader(request, "expect") && !append("Expect:")) return TransportError::other("out of memory");
  if (!hasHeader(request, "content-type") && !append("Content-Type:")) return TransportError::other("out of memory");
  return list;
}

/// Where the write callback puts the body of one transfer.
struct BodySink {
  const CurlAPI* api;
  CURL* handle;
  std::string bytes;
  bool sized = false;  // the announced length was looked at
};

/// Larger announcements are not trusted with a reservation up front; such a
/// body still arrives, by ordinary growth.
constexpr curl_off_t largestReservation = curl_off_t{1} << 30;

/// Reserves the announced Content-Length before the first bytes are stored:
/// a body grown by doubling needs up to three times its size at the moment
/// it moves, and WAV bodies can be hundreds of megabytes.
void reserveAnnouncedLength(BodySink& sink) {
  curl_off_t announced = -1;
  if (sink.api->easyGetinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) return;
  if (announced <= 0 || announced > largestReservation) return;
  try {
    sink.bytes.reserve(static_cast<std::size_t>(announced));
  } catch (const std::bad_alloc&) {
    // Not fatal: the body may still fit as it grows.
  }
}

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  if (!sink.sized) {
    sink.sized = true;
    reserveAnnouncedLength(sink);
  }
  try {
    sink.bytes.append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // makes curl end the transfer with a write error
  }
}

}  // namespace

CurlTransport::~CurlTransport() {
  // A process whose transport is destroyed is about to end normally; it must
  // not run its exit handlers while the loader is still inside the library's
  // constructors. Waiting on the one-time initialisation waits for the load.
  if (startedLoad_) static_cast<void>(curl());
}

void CurlTransport::prepare() const {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    // Detached: nothing needs its end but the load, which curl() waits for;
    // the helper itself ends with _exit, whatever the thread is doing.
    std::thread([] { static_cast<void>(curl()); }).detach();
    startedLoad_ = true;
  } catch (const std::system_error&) {
    // No thread to spare: the first send loads the library itself.
  }
}

Expected<HTTPResponse, TransportError> CurlTransport::send(const HTTPRequest& request) const {
  const CurlAPI& api = curl();
  if (!api.failure.empty()) return TransportError::other(api.failure);

  EasyHandle handle(api.easyInit(), EasyCleanup{api.easyCleanup});
  if (!handle) return TransportError::other("could not create an HTTP transfer");
  Expected<HeaderList, TransportError> headers = headerLines(api, request);
  if (!headers) return headers.error();

  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = api.easySetopt(handle.get(), option, value);
  };

  BodySink received{&api, handle.get(), {}, false};
  const long timeout = timeoutMillis(request.timeout);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout);
  // Empty proxy and "*" for no-proxy: http_proxy, all_proxy and friends in
  // the environment must never route the bearer token off this machine.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, headers->get());
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&received));

  static const std::string noBody;
  if (request.method == "GET" && !request.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
    if (request.method == "POST" || request.body) {
      // A POST without content still says so with "Content-Length: 0";
      // some servers otherwise wait for a body that never comes.
      const std::string& bytes = request.body ? *request.body : noBody;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      set(CURLOPT_POSTFIELDS, bytes.data());
    }
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (failed != CURLE_OK) return TransportError::other(api.easyStrerror(failed));

  if (CURLcode code = api.easyPerform(handle.get()); code != CURLE_OK) return mapCurlError(code);

  long status = 0;
  if (api.easyGetinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
    return TransportError::other("no HTTP response");
  }
  return HTTPResponse{status, std::move(received.bytes)};
}

}  // namespace kestrune
