// What the copy buttons put on the desktop's clipboard, as another program reads it: the object
// sheet's "Copy URL" and the bucket's accelerated endpoint. Run by the test list on a virtual display
// of its own (under_xvfb), with its settings and data in a folder of their own.
#include <QAbstractButton>
#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/BucketService.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"
#include "Ferrymount/S3/BucketPanes.h"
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

// What another program on the display pastes. The copy is served by this process: the event loop
// runs while the reader asks for it.
std::string pasted() {
  QProcess reader;
  reader.start("xclip", {"-o", "-selection", "clipboard"});
  if (!reader.waitForStarted()) return "(xclip did not start)";
  EXPECT_TRUE(fmtest::ui::settle([&] { return reader.state() == QProcess::NotRunning; }, 15000));
  EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
  return reader.readAllStandardOutput().toStdString();
}

TEST(ClipboardTest, CopyUrlPutsTheUrlOnTheDesktopsClipboard) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  UrlService service;
  FPState state(ModalMode::objectURL, "/b/a b.txt", "0F3C6B8E-4C7D-4F47-9A59-1E2D3C4B5A69");
  objectsettings::ObjectSettingsSheet sheet(state, service, "Drive — b/a b.txt");
  sheet.show();
  auto* text = fmtest::ui::child<QWidget>(sheet.pane(), "urlText");
  ASSERT_TRUE(fmtest::ui::settle([&] { return text->property("plainText").toString().startsWith("http"); }));
  fmtest::ui::child<QPushButton>(sheet.pane(), "copyButton")->click();
  EXPECT_EQ(pasted(), "http://127.0.0.1:9/b/a%20b.txt?Expires=1&Signature=c2ln");
}

TEST(ClipboardTest, TheCopiedAcceleratedEndpointIsWhatAnotherProgramPastes) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  AppFolders::setupApplicationSupport();
  Store store;
  Bucket bucket("photos", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), "0F3C6B8E-4C7D-4F47-9A59-1E2D3C4B5A69");
  bucket.accelerationEnabled = AccelerationType::enabled;
  store.setSelectedBucket(bucket);
  s3::AccelerationPane pane(store, nullptr);
  pane.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
  fmtest::ui::child<QAbstractButton>(&pane, "copyEndpoint")->click();
  EXPECT_EQ(pasted(), "https://photos.s3-accelerate.amazonaws.com");
}

}  // namespace
