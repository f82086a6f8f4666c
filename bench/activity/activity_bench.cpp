// activity_bench [messages] [distinct]
//
// Merges engine activity messages (downloads and uploads with their progress and completion, and
// folder refreshes; 10,000 by default; with "distinct", each message a refresh of a folder of its
// own, so every message is a new row) into the store while the recent activity list is on
// screen (offscreen platform), in bursts of 100 as the engines' callbacks hand them over, with the
// list repainted after each burst. Prints the whole time, the longest burst (merge and repaint:
// what a user would see as a stall) and the same for the last tenth, when the list is longest.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/MenuBar/ActivityList.h"
#include "Ferrymount/Model/Store.h"

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const bool distinct = argc > 2 && std::string(argv[2]) == "distinct";

  std::vector<std::string> messages;
  for (int n = 0; static_cast<int>(messages.size()) < total; ++n) {
    const std::string id = std::to_string(n);
    if (distinct) {
      messages.push_back("listing:/folder" + id + "/:" + id + ":Drive");
      continue;
    }
    if (n % 4 == 3) {
      messages.push_back("listing:/folder" + std::to_string(n % 50) + "/:" + id + ":Drive " + std::to_string(n % 3));
      continue;
    }
    const std::string kind = n % 4 == 2 ? "upload" : "download";
    const std::string path = "/data/" + std::to_string(n / 100) + "/file" + id + ".bin";
    messages.push_back(kind + ":" + path + ":" + id);
    messages.push_back(kind + "_progress:50:" + id);
    messages.push_back(kind + "_complete:" + path + ":" + id);
  }
  messages.resize(total);

  ferrymount::Store store;
  ferrymount::app::EngineControl control({});
  control.attach(store);
  ferrymount::menubar::ActivityListView view(store);
  view.resize(325, 350);
  view.show();
  QApplication::processEvents();

  QElapsedTimer whole;
  whole.start();
  qint64 longest = 0, longestLate = 0;
  const std::size_t burst = 100;
  for (std::size_t at = 0; at < messages.size(); at += burst) {
    QElapsedTimer t;
    t.start();
    for (std::size_t i = at; i < std::min(messages.size(), at + burst); ++i) {
      control.mergeActivity(QString::fromStdString(messages[i]));
    }
    QApplication::processEvents();
    view.list()->viewport()->repaint();
    const qint64 ms = t.elapsed();
    longest = std::max(longest, ms);
    if (at >= messages.size() * 9 / 10) longestLate = std::max(longestLate, ms);
  }
  std::printf("activity: %d messages -> %lld rows in %lld ms; longest burst of %zu: %lld ms (last tenth: %lld ms)\n",
              total, static_cast<long long>(store.activity().size()), static_cast<long long>(whole.elapsed()), burst,
              static_cast<long long>(longest), static_cast<long long>(longestLate));
  return 0;
}
