// The floor for the bridge benchmarks: a GTK window with a WebKit view that has the same "ipc" message channel
// and the same page script as the program, and answers every message at once with a success and no data.
//
//   bare_host [--hop] [URL]      (default: $BARE_HOST_URL, else http://localhost:5173)
//
// With --hop, every message crosses to a worker thread, which writes the reply script and hands it back to the
// main thread to be evaluated: the least a host does that runs commands off the main thread and evaluates every
// script on it. Each side takes what is queued in one go; the main thread is woken once per batch of scripts. The
// stream's values are then made on the worker too and cross the same way.
//
// With XDG_DATA_HOME set, the web context keeps its data under $XDG_DATA_HOME/bare-host, like the program's.
//
// One extra command gives the floor of the notification path: {"cmd":"bench_stream","args":{"rate":R,"count":N}}
// starts N "notifyValue" events at R per second, each one script evaluation shaped like the program's, whose
// value starts with the send time (CLOCK_MONOTONIC nanoseconds, little-endian) and the 32-bit sequence number.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bare {
std::string_view page_script_template();
}

namespace {

// The same text as the program's document-start script for window.ipc.
const char* const kIpcScript =
    "Object.defineProperty(window, 'ipc', {\n"
    "  value: Object.freeze({\n"
    "    postMessage: function (x) { window.webkit.messageHandlers.ipc.postMessage(x); }\n"
    "  }),\n"
    "  writable: false,\n"
    "  configurable: false\n"
    "});\n";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The digits after the first "id": of the message, or an empty text. The page script writes the id first.
std::string_view request_id(std::string_view text) {
  const std::size_t key = text.find("\"id\":");
  if (key == std::string_view::npos) return {};
  std::size_t begin = key + 5;
  std::size_t end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.substr(begin, end - begin);
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The number after "key": in the text, or the fallback.
double number_after(std::string_view text, std::string_view key, double fallback) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return fallback;
  const std::string rest(text.substr(at + key.size()));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  return end == rest.c_str() ? fallback : value;
}

// The "native._resolve(<id>,true,null)" reply of a message, or an empty text for a message without an id.
std::string reply_script(std::string_view text) {
  const std::string_view id = request_id(text);
  if (id.empty()) return {};
  std::string script = "native._resolve(";
  script.append(id);
  script.append(",true,null)");
  return script;
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// A notifyValue event shaped like the program's, whose value holds the send time and the sequence number.
std::string value_script(std::uint32_t sequence) {
  std::uint8_t bytes[12];
  const auto sent = static_cast<std::uint64_t>(monotonic_ns());
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(sent >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  std::string script =
      "native._emit(\"notifyValue\",{\"deviceId\":\"C0:FF:EE:00:00:01\","
      "\"serviceUuid\":\"00001826-0000-1000-8000-00805f9b34fb\","
      "\"characteristicUuid\":\"00002ad2-0000-1000-8000-00805f9b34fb\",\"value\":[";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) script.push_back(',');
    script += std::to_string(bytes[i]);
  }
  script += "]})";
  return script;
}

// The schedule of a bench_stream: `total` values at `rate` per second from `start_ns`.
struct Schedule {
  double rate = 0;
  std::uint32_t total = 0;
  std::uint32_t next = 0;
  std::int64_t start_ns = 0;

  // Reads {"rate":R,"count":N}; false when there is nothing to send.
  bool start(std::string_view text) {
    *this = Schedule{};
    rate = number_after(text, "\"rate\":", 1000);
    total = static_cast<std::uint32_t>(number_after(text, "\"count\":", 0));
    if (!(rate > 0) || total == 0) return false;
    start_ns = monotonic_ns();
    return true;
  }
  bool running() const { return next < total; }
  // How many values are due by now.
  std::uint32_t due() const {
    auto count = static_cast<std::uint32_t>(static_cast<double>(monotonic_ns() - start_ns) * rate / 1e9) + 1;
    return count > total ? total : count;
  }
  // Whole milliseconds until the next value is due, as a GLib timeout would wait.
  std::int64_t wait_ms() const {
    const std::int64_t next_due = start_ns + static_cast<std::int64_t>(next * 1e9 / rate);
    const std::int64_t ms = (next_due - monotonic_ns() + 999999) / 1000000;
    return ms > 0 ? ms : 0;
  }
};

struct Stream {
  WebKitWebView* view = nullptr;
  Schedule schedule;
  guint timer = 0;
};

Stream stream;

// Sends every value that is due, as the program's forwarders would, one script each; then waits for the next.
gboolean stream_tick(gpointer) {
  stream.timer = 0;
  for (const std::uint32_t due = stream.schedule.due(); stream.schedule.next < due; ++stream.schedule.next)
    evaluate(stream.view, value_script(stream.schedule.next));
  if (!stream.schedule.running()) return G_SOURCE_REMOVE;
  stream.timer = g_timeout_add(static_cast<guint>(stream.schedule.wait_ms()), stream_tick, nullptr);
  return G_SOURCE_REMOVE;
}

void start_stream(WebKitWebView* view, std::string_view text) {
  if (stream.timer != 0) g_source_remove(stream.timer);
  stream = Stream{};
  stream.view = view;
  if (!stream.schedule.start(text)) return;
  stream.timer = g_timeout_add(0, stream_tick, nullptr);
}

// --hop: the worker thread and the two queues between it and the main thread.
class Hop {
 public:
  // Main thread.
  explicit Hop(WebKitWebView* view) : view_(view), source_(attach_source(this)), worker_([this] { run(); }) {}

  // Main thread: hands one message to the worker.
  void post(std::string text) {
    {
      std::lock_guard lock(in_mutex_);
      inbox_.push_back(std::move(text));
    }
    in_ready_.notify_one();
  }

 private:
  void run() {
    Schedule schedule;
    std::deque<std::string> batch;
    std::vector<std::string> scripts;
    for (;;) {
      {
        std::unique_lock lock(in_mutex_);
        const auto ready = [this] { return !inbox_.empty(); };
        if (schedule.running())
          in_ready_.wait_for(lock, std::chrono::milliseconds(schedule.wait_ms()), ready);
        else
          in_ready_.wait(lock, ready);
        batch.swap(inbox_);
      }
      for (const std::string& text : batch) {
        if (text.find("\"cmd\":\"bench_stream\"") != std::string::npos) schedule.start(text);
        std::string reply = reply_script(text);
        if (!reply.empty()) scripts.push_back(std::move(reply));
      }
      batch.clear();
      if (schedule.running())
        for (const std::uint32_t due = schedule.due(); schedule.next < due; ++schedule.next)
          scripts.push_back(value_script(schedule.next));
      if (!scripts.empty()) hand_back(scripts);
    }
  }

  // Worker: queues the scripts for the main thread and wakes it, unless a wake-up is already on its way.
  void hand_back(std::vector<std::string>& scripts) {
    {
      std::lock_guard lock(out_mutex_);
      for (std::string& script : scripts) outbox_.push_back(std::move(script));
    }
    scripts.clear();
    if (!marked_.exchange(true, std::memory_order_acq_rel)) g_main_context_wakeup(nullptr);
  }

  // The main thread's end: a source that is ready while the mark is set. The wake-up goes straight to the main
  // context's wake-up descriptor, without taking the context's lock.
  struct Source {
    GSource base;
    Hop* hop;
  };

  static GSource* attach_source(Hop* hop) {
    static GSourceFuncs funcs = {&Hop::prepare, &Hop::check, &Hop::dispatch, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(Source));
    reinterpret_cast<Source*>(source)->hop = hop;
    g_source_attach(source, nullptr);
    return source;
  }

  static gboolean check(GSource* source) {
    return reinterpret_cast<Source*>(source)->hop->marked_.load(std::memory_order_acquire);
  }

  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return check(source);
  }

  // Evaluates every script queued now; the mark is cleared first, so a script queued meanwhile wakes it again.
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    Hop* hop = reinterpret_cast<Source*>(source)->hop;
    hop->marked_.store(false, std::memory_order_release);
    std::vector<std::string> scripts;
    {
      std::lock_guard lock(hop->out_mutex_);
      scripts.swap(hop->outbox_);
    }
    for (const std::string& script : scripts) evaluate(hop->view_, script);
    return G_SOURCE_CONTINUE;
  }

  WebKitWebView* view_;
  std::mutex in_mutex_;
  std::condition_variable in_ready_;
  std::deque<std::string> inbox_;
  std::mutex out_mutex_;
  std::vector<std::string> outbox_;
  std::atomic<bool> marked_{false};  // a wake-up of the main thread is on its way
  GSource* source_;                  // attached to the default context for good
  std::thread worker_;               // runs until the process exits
};

Hop* hop = nullptr;

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text == nullptr) return;
  if (hop != nullptr) {
    hop->post(text);
  } else {
    if (std::strstr(text, "\"cmd\":\"bench_stream\"") != nullptr) start_stream(WEBKIT_WEB_VIEW(view), text);
    const std::string reply = reply_script(text);
    if (!reply.empty()) evaluate(WEBKIT_WEB_VIEW(view), reply);
  }
  g_free(text);
}

void add_script(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

WebKitWebContext* make_context() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_home != nullptr && data_home[0] == '/') {
    const std::string folder = std::string(data_home) + "/bare-host";
    g_mkdir_with_parents(folder.c_str(), 0700);
    manager = webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                              folder.c_str(), nullptr);
    const std::string cookies = folder + "/cookies";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  } else {
    manager = webkit_website_data_manager_new(nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  bool hopping = false;
  const char* url = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hop") == 0) hopping = true;
    else url = argv[i];
  }
  if (url == nullptr) url = std::getenv("BARE_HOST_URL");
  if (url == nullptr || url[0] == '\0') url = "http://localhost:5173";
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "bare_host: cannot initialise GTK (no display?)\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velocanto");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  WebKitWebContext* context = make_context();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), view);
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    std::fprintf(stderr, "bare_host: cannot register the \"ipc\" message handler\n");
    return 1;
  }

  std::string page_script(bare::page_script_template());
  replace_all(page_script, "__PLATFORM__", "linux");
  replace_all(page_script, "__VERSION__", "1.1.0");
  add_script(content, kIpcScript);
  add_script(content, page_script.c_str());

  if (hopping) hop = new Hop(WEBKIT_WEB_VIEW(view));  // lives until the process exits
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show(view);
  gtk_widget_grab_focus(view);
  gtk_main();
  g_object_unref(context);
  return 0;
}
