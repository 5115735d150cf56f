/*
 * Asks the engine for the format settings of a Windows locale ID and checks the separators and
 * names it fills in.
 */
#include <gtest/gtest.h>

#include "engine/core/data_engine.h"
#include "engine/core/format_settings.h"

namespace vizara {
namespace {

// Month names count from 0, so index 2 is March.
TEST(LocaleFormatSettings, GermanUsesCommaDecimalsAndGermanMonthNames) {
  TStandaloneEngine engine;
  LocaleFormatSettings settings;
  DataEngine()->GetLocaleFormatSettings(0x0407, settings);
  EXPECT_EQ(settings.DecimalChar, ',');
  EXPECT_EQ(settings.ThousandsChar, '.');
  EXPECT_EQ(settings.MonthNames[2], "M\xE4rz");  // Windows-1252
}

// Day names also count from 0, beginning with Sunday.
TEST(LocaleFormatSettings, UnitedStatesUsesPointDecimals) {
  TStandaloneEngine engine;
  LocaleFormatSettings settings;
  DataEngine()->GetLocaleFormatSettings(0x0409, settings);
  EXPECT_EQ(settings.DecimalChar, '.');
  EXPECT_EQ(settings.MonthNames[0], "January");
  EXPECT_EQ(settings.DayNames[0], "Sunday");
}

}  // namespace
}  // namespace vizara
