/*
 * Runs printsvc::removeAllRemotes against a private CUPS server. Queues named by the remotes in
 * the saved settings are deleted, and a queue no remote names is kept. When the settings file
 * cannot be parsed, no queue is removed.
 */
#include <gtest/gtest.h>

#include "printsvc/cleanup.h"
#include "rprint/config.h"
#include "rprint/manage.h"
#include "rprint/private_cups.h"
#include "support/testenv.h"

namespace {

// Adds three queues: two that the remotes name, one with an apostrophe and CJK text, and "Mine",
// which no remote names.
void addTwo() {
  ASSERT_TRUE(rprint::AddLocalPrinter("O'Neil 打印机", "", 19641).has_value());
  ASSERT_TRUE(rprint::AddLocalPrinter("Office", "", 19640).has_value());
  ASSERT_TRUE(rprint::AddLocalPrinter("Mine", "", 19642).has_value());
}

rprint::Remote remote(const std::string& name, int64_t port) {
  rprint::Remote r;
  r.ID = rprint::NewID();
  r.LocalName = name;
  r.LocalPort = port;
  r.Queue = "Mine";  // plays no part in the clean-up
  return r;
}

}  // namespace

TEST(RemoveAllRemotesCups, RemovesTheRemotesQueues) {
  testsupport::PrivateCups cups;
  ASSERT_TRUE(cups.ready());
  testsupport::DataFolder data;
  addTwo();
  rprint::Config c;
  c.Remotes = {remote("O'Neil 打印机", 19641), remote("Office", 19640)};
  ASSERT_TRUE(rprint::SaveConfig(rprint::ConfigPath(), c).has_value());
  printsvc::removeAllRemotes();
  EXPECT_FALSE(rprint::PrinterExists("O'Neil 打印机"));
  EXPECT_FALSE(rprint::PrinterExists("Office"));
  EXPECT_TRUE(rprint::PrinterExists("Mine")) << "a queue of no remote stays";
}

TEST(RemoveAllRemotesCups, DamagedSettingsTouchNothing) {
  testsupport::PrivateCups cups;
  ASSERT_TRUE(cups.ready());
  testsupport::DataFolder data;
  addTwo();
  // Truncated JSON, so the settings cannot be parsed.
  testsupport::WriteAll(rprint::ConfigPath(), "{\"remotes\": [ {\"localName\": \"Office\", ");
  printsvc::removeAllRemotes();
  EXPECT_TRUE(rprint::PrinterExists("O'Neil 打印机"));
  EXPECT_TRUE(rprint::PrinterExists("Office"));
}
