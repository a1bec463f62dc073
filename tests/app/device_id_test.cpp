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

constexpr uid_t kAnn = 1000;
constexpr uid_t kBob = 1001;

TEST(DeviceId, StablePerMachineAndUserAndNeverTheRawMachineId) {
  const std::string machine = "4c4c4544003457108052b4c04f384b32";
  const auto a = device_id_from_machine_id(machine + "\n", kAnn);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(usable_id(*a));
  EXPECT_EQ(a, device_id_from_machine_id(machine, kAnn));
  EXPECT_NE(*a, machine);
  EXPECT_NE(a, device_id_from_machine_id("4c4c4544003457108052b4c04f384b33", kAnn));
  EXPECT_EQ(device_id_from_machine_id(" \n", kAnn), std::nullopt);
}

// Two users logged in at once run two programs, each with its own port and save folder: one id
// for both made peers mix them up.
TEST(DeviceId, TwoUsersOfOneMachineAreTwoDevices) {
  const std::string machine = "4c4c4544003457108052b4c04f384b32";
  const auto ann = device_id_from_machine_id(machine, kAnn);
  const auto bob = device_id_from_machine_id(machine, kBob);
  const auto root = device_id_from_machine_id(machine, 0);
  ASSERT_TRUE(ann && bob && root);
  EXPECT_NE(*ann, *bob);
  EXPECT_NE(*ann, *root);
  EXPECT_NE(*bob, *root);
  // The machine id and the user are told apart: no pair stands for another.
  EXPECT_NE(device_id_from_machine_id("4c4c45440034571080521", 0),
            device_id_from_machine_id("4c4c4544003457108052", 10));
}

TEST(DeviceId, FallsBackToTheUsersStoredRandomIdThatSurvivesRestarts) {
  TempDir t;
  const fs::path stored = t.path / "cfg" / "device-id";
  const std::string first = obtain_device_id(t.path / "no-machine-id", kAnn, stored);
  EXPECT_TRUE(usable_id(first));
  EXPECT_EQ(*read_whole_file(stored), first);
  EXPECT_EQ(obtain_device_id(write_file(t, "empty", ""), kAnn, stored), first);

  write_file(t, "bad", "not an id");
  const std::string fresh = obtain_device_id(t.path / "none", kAnn, t.path / "bad");
  EXPECT_TRUE(usable_id(fresh));
  // Another user's program keeps its own file beside its own settings.
  const std::string other = obtain_device_id(t.path / "none", kBob, t.path / "bob" / "device-id");
  EXPECT_NE(other, first);

  const fs::path machine = write_file(t, "machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(obtain_device_id(machine, kAnn, stored),
            *device_id_from_machine_id("0123456789abcdef0123456789abcdef", kAnn));
}

}  // namespace
}  // namespace vobrent::app
