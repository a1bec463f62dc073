#include "app/device_id.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/files.h"
#include "support/scoped.h"

namespace vobrent::app {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;

fs::path write_file(const TempDir& t, const char* name, const std::string& text) {
  testing::write_file(t.path / name, text);
  return t.path / name;
}

bool usable_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(DeviceId, StablePerMachineAndNeverTheRawMachineId) {
  const std::string machine = "4c4c4544003457108052b4c04f384b32";
  const auto a = device_id_from_machine_id(machine + "\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(usable_id(*a));
  EXPECT_EQ(a, device_id_from_machine_id(machine));
  EXPECT_NE(*a, machine);
  EXPECT_NE(a, device_id_from_machine_id("4c4c4544003457108052b4c04f384b33"));
  EXPECT_EQ(device_id_from_machine_id(" \n"), std::nullopt);
}

TEST(DeviceId, FallsBackToAStoredRandomIdThatSurvivesRestarts) {
  TempDir t;
  const fs::path stored = t.path / "cfg" / "device-id";
  const std::string first = obtain_device_id(t.path / "no-machine-id", stored);
  EXPECT_TRUE(usable_id(first));
  EXPECT_EQ(*read_whole_file(stored), first);
  EXPECT_EQ(obtain_device_id(write_file(t, "empty", ""), stored), first);

  write_file(t, "bad", "not an id");
  const std::string fresh = obtain_device_id(t.path / "none", t.path / "bad");
  EXPECT_TRUE(usable_id(fresh));

  const fs::path machine = write_file(t, "machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(obtain_device_id(machine, stored),
            *device_id_from_machine_id("0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace vobrent::app
