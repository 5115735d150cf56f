// The migration's key map against a plain list searched from the front, as the
// look-up of the first matching row is defined.
#include "portwell/key_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vizara {
namespace {

using portwell::TKeyMap;

TEST(KeyMapTest, LookUpFindsTheFirstRowAddedForTheExactPair) {
  TKeyMap map;
  EXPECT_EQ(map.Locate("StaffID", "1"), nullptr);
  EXPECT_EQ(map.Add("DepartmentID", "1", "{D1}"), 1);
  EXPECT_EQ(map.Add("StaffID", "1", "{S1}"), 2);
  // A repeated pair is not refused or merged: it gets its own row and ID, and Locate goes on
  // answering with row 2.
  EXPECT_EQ(map.Add("StaffID", "1", "{S1-second}"), 3);
  EXPECT_EQ(map.Add("StaffID", "", "{S-empty}"), 4);
  const TKeyMap::Row* staff = map.Locate("StaffID", "1");
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(staff->ID, 2);
  EXPECT_EQ(staff->NewID, "{S1}");
  EXPECT_EQ(map.Locate("DepartmentID", "1")->NewID, "{D1}") << "the type is part of the key";
  EXPECT_EQ(map.Locate("StaffID", "")->NewID, "{S-empty}");
  EXPECT_EQ(map.Locate("staffid", "1"), nullptr) << "case-sensitive";
  EXPECT_EQ(map.Locate("StaffID", "1 "), nullptr) << "exact";
  EXPECT_EQ(map.Locate("HolidayID", "1"), nullptr);
  EXPECT_EQ(map.Count(), 4u);
}

TEST(KeyMapTest, TextsAreCutToTheFieldSizes) {
  TKeyMap map;
  const std::string longKey(60, 'k');
  map.Add(std::string(25, 't'), longKey, std::string(55, 'n'));
  const TKeyMap::Row& row = map.Rows().front();
  EXPECT_EQ(row.Type, std::string(20, 't'));
  EXPECT_EQ(row.OrigID, std::string(50, 'k'));
  EXPECT_EQ(row.NewID, std::string(50, 'n'));
  EXPECT_NE(map.Locate(std::string(20, 't'), std::string(50, 'k')), nullptr);
  // Add cuts what it stores, but Locate does not cut what it is asked for, so the 60-character key
  // matches no stored 50-character one.
  EXPECT_EQ(map.Locate(std::string(20, 't'), longKey), nullptr) << "the stored value is cut";
}

TEST(KeyMapTest, TruncateGoesBackToAnEarlierMap) {
  TKeyMap map;
  map.Add("StaffID", "1", "{old}");
  const std::size_t before = map.Count();
  map.Add("StaffID", "1", "{new-duplicate}");
  map.Add("StaffID", "2", "{new}");
  // Rows 2 and 3 go. The duplicate's removal must not take the surviving first row out of the
  // look-up.
  map.TruncateTo(before);
  EXPECT_EQ(map.Count(), 1u);
  EXPECT_EQ(map.Locate("StaffID", "1")->NewID, "{old}") << "the earlier first row stays";
  EXPECT_EQ(map.Locate("StaffID", "2"), nullptr);
  // Numbering goes on from the highest ID ever given, so the map holds rows 1 and 4 here.
  EXPECT_EQ(map.Add("StaffID", "2", "{again}"), 4) << "IDs are not given out twice";
  EXPECT_EQ(map.Locate("StaffID", "2")->NewID, "{again}");
  // A length beyond the current count changes nothing.
  map.TruncateTo(10);
  EXPECT_EQ(map.Count(), 2u);
}

TEST(KeyMapTest, AgreesWithAListSearchedFromTheFront) {
  // A fixed seed gives the same steps on each run, so a failing step number can be reproduced.
  std::mt19937 random(7);
  TKeyMap map;
  std::vector<TKeyMap::Row> model;
  const char* types[] = {"DepartmentID", "StaffID", "HolidayID"};
  for (int step = 0; step < 3000; ++step) {
    const std::string type = types[random() % 3];
    // Three types and 40 numbers make just 120 pairs for some 1800 adds, so duplicates are
    // frequent and the first-row rule is really exercised.
    const std::string orig = std::to_string(random() % 40);
    const int action = int(random() % 10);
    if (action < 6) {
      std::string newID = "{";
      newID += std::to_string(step);
      newID += '}';
      const int32_t id = map.Add(type, orig, newID);
      // The members are given in the row's own order, with the type last, unlike the arguments of
      // Add.
      model.push_back({id, orig, newID, type});
    } else if (action < 9) {
      const TKeyMap::Row* found = map.Locate(type, orig);
      const TKeyMap::Row* expected = nullptr;
      for (const TKeyMap::Row& row : model) {
        if (row.Type == type && row.OrigID == orig) {
          expected = &row;
          break;
        }
      }
      ASSERT_EQ(found == nullptr, expected == nullptr) << step;
      if (found != nullptr) {
        EXPECT_EQ(found->ID, expected->ID);
        EXPECT_EQ(found->NewID, expected->NewID);
      }
    } else {
      // The clamp keeps the unsigned subtraction from wrapping: with 3 rows and a draw of 4, keep
      // is 0.
      const std::size_t keep = model.size() - std::min<std::size_t>(model.size(), random() % 5);
      map.TruncateTo(keep);
      model.resize(keep);
    }
    ASSERT_EQ(map.Count(), model.size());
  }
}

}  // namespace
}  // namespace vizara
