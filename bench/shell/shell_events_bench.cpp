// Emits EVENTS progress events from THREADS threads at once (one transfer per thread) into
// a web view whose page counts them, checks that each transfer's figures rise and end at
// its last one (the bridge merges queued progress of a file), and prints how long the burst
// took to reach the page, how many events survived the merge and how many batches carried
// them. Then one "incoming-offer" of 1,000, 12,000 and 18,000 files: how long from emit()
// until the page has parsed it.
//
//   shell_events_bench [EVENTS=20000] [THREADS=4] [ROUNDS=5]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_bridge.hpp"
#include "protocol_io/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The page's side: the same global the real page installs, counting and checking order.
const char* kPage = R"(<!doctype html><html><body><script>
let seen = 0, batches = 0, bad = 0; const last = {};
window.__TARNO__ = { deliver(batch) {
  const arrived = Date.now();
  batches++;
  for (const [name, payload] of batch) {
    if (name === 'incoming-offer') {
      const t0 = performance.now(), o = JSON.parse(payload);
      window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ files: o.files.length, arrived,
        parse_ms: +(performance.now() - t0).toFixed(1) }));
      continue;
    }
    const p = JSON.parse(payload);
    if (name !== 'transfer-progress' || p.bytes <= (last[p.transfer_id] ?? -1)) bad++;
    last[p.transfer_id] = p.bytes;
    seen++;
  }
  const done = Object.values(last).filter((b) => b === window.lastFigure).length;
  if (done === window.threads) {
    window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ seen, batches, bad }));
    seen = 0; batches = 0; bad = 0; for (const k in last) delete last[k];
  }
} };
window.webkit.messageHandlers.bench.postMessage('ready');
</script></body></html>)";

struct Bench {
  WebKitWebView* view = nullptr;
  std::shared_ptr<tarno::shell::EventBridge> bridge = std::make_shared<tarno::shell::EventBridge>();
  GMainLoop* loop = nullptr;
  std::string last_message;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  gchar* s = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  b->last_message = s;
  g_free(s);
  g_main_loop_quit(b->loop);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  gtk_init(&argc, &argv);

  Bench b;
  b.loop = g_main_loop_new(nullptr, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), &b);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  b.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(b.view, kPage, "about:blank");
  g_main_loop_run(b.loop);  // until "ready"
  b.bridge->attach(b.view);

  const int per_thread = events / threads;
  const std::string expected =
      "window.threads = " + std::to_string(threads) + "; window.lastFigure = " + std::to_string(per_thread - 1);
  webkit_web_view_evaluate_javascript(b.view, expected.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);

  std::printf("events=%d threads=%d\n", per_thread * threads, threads);
  // The main loop's longest gap between two ticks of a 2 ms timer during a burst: how long
  // the window would have stalled.
  struct Ticks {
    Clock::time_point last;
    double worst_ms = 0;
  } ticks;
  g_timeout_add(2, [](gpointer p) -> gboolean {
    auto* t = static_cast<Ticks*>(p);
    const auto now = Clock::now();
    t->worst_ms = std::max(t->worst_ms, std::chrono::duration<double, std::milli>(now - t->last).count());
    t->last = now;
    return G_SOURCE_CONTINUE;
  }, &ticks);

  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    ticks = Ticks{start, 0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          std::string p =
              "{\"transfer_id\":\"out-" + std::to_string(t) +
              "\",\"direction\":\"outgoing\",\"file_name\":\"dir/file.bin\",\"bytes\":" + std::to_string(i) +
              ",\"total\":1073741824}";
          b.bridge->emit("transfer-progress", p);
        }
      });
    }
    g_main_loop_run(b.loop);  // until the page has counted them all
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (auto& w : workers) w.join();
    std::printf("round %d: %.1f ms to reach the page, longest main-loop stall %.1f ms, page says %s\n", round + 1, ms,
                ticks.worst_ms, b.last_message.c_str());
  }
  for (const int files : {1000, 12000, 18000}) {
    tarno::Offer offer{"Bench sender", "00000000-0000-4000-8000-000000000001", {}, 0};
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo-%05d.jpg", i);
      offer.files.push_back({name, std::string("holiday/") + name, 4096});
      offer.total_size += 4096;
    }
    const auto start = Clock::now();
    const std::string payload = tarno::incoming_offer_event("in-1", offer);
    const auto built = Clock::now();
    const double emitted_ms = static_cast<double>(g_get_real_time()) / 1000;
    b.bridge->emit("incoming-offer", payload);
    g_main_loop_run(b.loop);
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double arrived_ms = std::strtod(b.last_message.c_str() + b.last_message.find("\"arrived\":") + 10, nullptr);
    std::printf("incoming-offer of %d files (%zu bytes): payload built in %.1f ms, on the page %.1f ms after emit, "
                "parsed there %.1f ms after emit; page says %s\n",
                files, payload.size(), ms(built - start), arrived_ms - emitted_ms, ms(Clock::now() - built),
                b.last_message.c_str());
  }
  return 0;
}
