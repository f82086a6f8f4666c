// "Copy URL" under a real X display: the URL is on the desktop's clipboard, as another program
// reads it. Run by the test list under a virtual display.
#include <QApplication>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Ferrymount/Model/BucketService.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;

// Answers the URL request at once.
struct UrlService : BucketService {
  void searchBucket(const QString&, const QString&, const QString&, PageHandler, std::function<bool()>) override {}
  void getBuckets(const QString&, ReplyHandler) override {}
  void bucketCommand(const QString&, const nlohmann::json&, ReplyHandler onReply) override {
    onReply(R"({"url":"http://127.0.0.1:9/b/a%20b.txt?Expires=1&Signature=c2ln"})", std::nullopt);
  }
};

TEST(ClipboardTest, CopyUrlPutsTheUrlOnTheDesktopsClipboard) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  UrlService service;
  FPState state(ModalMode::objectURL, "/b/a b.txt", "0F3C6B8E-4C7D-4F47-9A59-1E2D3C4B5A69");
  objectsettings::ObjectSettingsSheet sheet(state, service, "Drive — b/a b.txt");
  sheet.show();
  auto* text = fmtest::ui::child<QWidget>(sheet.pane(), "urlText");
  ASSERT_TRUE(fmtest::ui::settle([&] { return text->property("plainText").toString().startsWith("http"); }));
  fmtest::ui::child<QPushButton>(sheet.pane(), "copyButton")->click();

  // The copy is served by this process: the event loop runs while the reader asks for it.
  QProcess reader;
  reader.start("xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(reader.waitForStarted());
  EXPECT_TRUE(fmtest::ui::settle([&] { return reader.state() == QProcess::NotRunning; }, 15000));
  EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
  EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "http://127.0.0.1:9/b/a%20b.txt?Expires=1&Signature=c2ln");
}

}  // namespace
