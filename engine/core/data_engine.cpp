/*
 * Sets up and tears down the process's engine object, and gives the code around it locale data,
 * sessions, factories and per-type rules for field values. A layer above registers a component and
 * its factories in process-wide variables; DataEngine() then leads from that component to the
 * engine. Startup turns the settings into limits and a lock layout and, for a server engine,
 * builds the server through the registered factory; Shutdown undoes this in dependency order,
 * sessions before files. Locale entries are made on demand under one lock and feed the sort tables
 * and format settings. The free functions at the end work from a field's type alone and touch no
 * engine state.
 */
#include "engine/core/data_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "engine/core/bcd.h"
#include "engine/core/data_types.h"
#include "engine/core/date_time.h"
#include "engine/core/file_registry.h"
#include "engine/core/keys.h"
#include "engine/core/number_text.h"
#include "platform/byte_codec.h"
#include "platform/locale.h"
#include "platform/short_string.h"

namespace vizara {
namespace {

// The engine's built-in encryption and configuration password. It only seeds the
// DefaultEncryptionPassword setting, so peers and files made with it stay readable.
constexpr std::string_view kBuiltInEncryptionPassword = "quarrybloom";

// Holds a plain pointer and owns nothing: the component must clear it before it dies, as
// ~TStandaloneEngine does.
std::atomic<TEngineComponent*> gEngineComponent{nullptr};

// Guards both factories below. They live in function-local statics, which are built on first use,
// so a static initializer in another source file can register a factory before this file's own
// variables are set up.
std::mutex gFactoryLock;
TEngineSessionFactory& SessionFactory() {
  static TEngineSessionFactory factory;
  return factory;
}
TDataServerFactory& ServerFactory() {
  static TDataServerFactory factory;
  return factory;
}

// Reduces a comparison result to -1, 0 or 1. The 64-bit parameter keeps a wide difference from
// being narrowed first; 0x100000000 cut to 32 bits would read as 0, that is, as equal.
int Sign(int64_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Drops spaces and control characters, bytes 0 to 32, from both ends. The cast to uint8_t matters
// where char is signed: byte 0xE9 would be -23 there and would be trimmed like a blank. The result
// is a view into the caller's text and lives no longer than it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && uint8_t(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && uint8_t(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return CompareShortText(a, b) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------
// Services of the layers above.

TEngineComponent* Engine() { return gEngineComponent.load(); }
void SetEngineComponent(TEngineComponent* component) { gEngineComponent.store(component); }

TDataEngine* DataEngine() {
  // The pointer is loaded once, so the null test and the call use the same value even if another
  // thread changes the global in between.
  TEngineComponent* component = Engine();
  return component != nullptr ? component->GetDataEngine() : nullptr;
}

void SetEngineSessionFactory(TEngineSessionFactory factory) {
  std::lock_guard<std::mutex> guard(gFactoryLock);
  SessionFactory() = std::move(factory);
}
const TEngineSessionFactory& GetEngineSessionFactory() { return SessionFactory(); }

void SetDataServerFactory(TDataServerFactory factory) {
  std::lock_guard<std::mutex> guard(gFactoryLock);
  ServerFactory() = std::move(factory);
}
const TDataServerFactory& GetDataServerFactory() { return ServerFactory(); }

TStandaloneEngine::TStandaloneEngine() : Engine(std::make_unique<TDataEngine>()) {
  // Locales are loaded before the object registers itself, so code that reaches the engine through
  // DataEngine() finds them available.
  Engine->LoadLocales();
  SetEngineComponent(this);
}

TStandaloneEngine::~TStandaloneEngine() {
  // Clears the global only if it still points here, so a component registered later stays in
  // place. The qualified name is needed because the member Engine hides the function. The member
  // is destroyed after this body, so the engine's own destructor runs when this component is no
  // longer registered.
  if (vizara::Engine() == this) SetEngineComponent(nullptr);
}

// ---------------------------------------------------------------------------------
// Compressed file sections use the engine's compression hooks.
class TDataEngine::SectionCodec : public TSectionCodec {
 public:
  // Keeps only a reference to the engine that owns it. Each call goes back through the engine's
  // Compress or Decompress instead of a hook captured here, so hooks bound after construction are
  // used as well.
  explicit SectionCodec(TDataEngine& engine) : engine_(engine) {}
  std::vector<uint8_t> Compress(const uint8_t* data, int32_t size, uint8_t level) override {
    return engine_.Compress(data, size, level);
  }
  std::vector<uint8_t> Decompress(const uint8_t* data, int32_t size,
                                  std::size_t limit) override {
    return engine_.Decompress(data, size, limit);
  }

 private:
  TDataEngine& engine_;
};

// ---------------------------------------------------------------------------------
// Locales.

TDataLocale::TDataLocale(TDataEngine* engine, uint32_t localeID, std::string name,
                         std::string abbreviation)
    : Engine(engine),
      LocaleID(localeID),
      Name(CutShort(name)),
      Abbreviation(CutShort(abbreviation)) {}

// Builds the table under the lock on the first call and copies it out while still holding the
// lock, so a second thread waits for a complete table instead of seeing a half-filled one.
void TDataLocale::GetSortOrderTable(std::array<uint8_t, 256>& table) {
  std::lock_guard<std::mutex> guard(SortOrderLock);
  if (!SortOrderBuilt) {
    std::vector<TSortEntry> entries;
    entries.reserve(225);
    // The counter is an int because a uint8_t could never exceed 255 and the loop would not end.
    // Characters 31 to 255 make the 225 entries reserved above.
    for (int c = 31; c <= 255; ++c) entries.push_back(TSortEntry{LocaleID, uint8_t(c)});
    // Locale 0 skips the sort, so its entries stay in byte order and its whole table is the
    // identity.
    if (LocaleID != 0) {
      std::sort(entries.begin(), entries.end(), [](const TSortEntry& a, const TSortEntry& b) {
        return CompareSortEntries(a, b) < 0;
      });
    }
    for (int i = 0; i <= 30; ++i) SortOrder[i] = uint8_t(i);
    // The first sorted entry goes to slot 31. If a locale puts character 95 first, SortOrder[31]
    // becomes 95: the table leads from place to character, not from character to place.
    for (std::size_t k = 0; k < entries.size(); ++k) SortOrder[31 + k] = entries[k].Character;
    SortOrderBuilt = true;
  }
  table = SortOrder;
}

// ---------------------------------------------------------------------------------
// Life.

TDataEngine::TDataEngine() : Codec(std::make_unique<SectionCodec>(*this)) {
  SetEngineSignature(kDefaultEngineSignature);
  // Copied while the signature is still the default one; a later SetEngineSignature changes only
  // EngineSignatureDigest.
  DefaultSignatureDigest = EngineSignatureDigest;
  DefaultEncryptionPassword = std::string(kBuiltInEncryptionPassword);
  Files().SetCodec(Codec.get());
}

TDataEngine::~TDataEngine() {
  // A destructor must not throw; a failure while freeing leaves nothing to report to.
  try {
    Shutdown();
  } catch (...) {
  }
  // Repeats the freeing because a throw inside Shutdown may have ended it early, for instance
  // before the memory files. After a complete Shutdown the session list is already empty and this
  // call does nothing.
  FreeAllSessions();
  FreeLocales();
  LockPhysicalFiles();
  FreePhysicalFiles();
  UnlockPhysicalFiles();
  LockMemoryFiles();
  FreeMemoryFiles();
  UnlockMemoryFiles();
  // The registry belongs to the process and outlives this engine, so it must not keep a pointer to
  // the codec that is about to be destroyed with it.
  Files().SetCodec(nullptr);
}

// IsServer and LargeFileSupport must be set before this call, since both are read here. The limits
// are recomputed on each start, and Active becomes true only at the very end, so a throw on the
// way leaves it unchanged.
void TDataEngine::Startup(const std::string& lockFileName, const TServerStartupParams& server) {
  // The process's random numbers come from per-thread generators seeded by the
  // operating system, so there is nothing to seed here.
  // Case mapping always writes over its own input on this platform.
  MapCaseIntoCopy = false;
  LockFileName = CutShort(lockFileName);

  // Chooses between 64-bit and 32-bit lock offsets. The smaller file limit, 4,000,000,000 bytes,
  // stays below 0xFFFFFFFF (4,294,967,295), which leaves offsets above the data for locks.
  if (LargeFileSupport) {
    MaxFileSize = 128000000000LL;
    MaxRecordCount = 1000000000;
    LockRegionTop = 0x7FFFFFFFFFFFFFFFLL;
    RecordLockTop = 0x7FFFFFFFFFFFFFFFLL;
  } else {
    MaxFileSize = 4000000000LL;
    MaxRecordCount = 200000000;
    LockRegionTop = 0xFFFFFFFFLL;
    RecordLockTop = 0xFFFFFFFFLL;
  }
  ListRegionSize = 65535;
  TransRegionSize = 4096;
  TableRangeSize = 65535;
  DirectoryWriteSize = 4096 * TableRangeSize;
  RecordLockCount = MaxRecordCount;
  // The regions are stacked downwards from the top, so the order of these lines matters. Without
  // large files: ListRegionBase = 4294967295 - 65535 = 4294901760, then TableRangeBase =
  // 4294901760 - 4096 = 4294897664.
  ListRegionBase = LockRegionTop - ListRegionSize;
  TableRangeBase = ListRegionBase - TransRegionSize;
  // Leaves room for one offset per possible record below the top: 4294967295 - 200000000 =
  // 4094967295 without large files, still above the largest file size.
  SemaphoreLockBase = RecordLockTop - MaxRecordCount;
  MaxSemaphoreCount = 1024;

  LoadCustomFunctions();

  // An existing server is kept. Shutdown resets the pointer, so a later start builds a new one.
  if (IsServer && !Server) {
    // The factory is copied under the lock and called after the lock is released. Building a
    // server may take long, and a factory that itself registered a factory would otherwise
    // deadlock on this non-recursive mutex.
    TDataServerFactory factory;
    {
      std::lock_guard<std::mutex> guard(gFactoryLock);
      factory = ServerFactory();
    }
    if (!factory) throw std::logic_error("no database server is linked into this program");
    Server = factory(*this, server);
  }
  Active = true;
}

// Goes from users to the things they use: the server, then the sessions, then the files. Can be
// called on an engine that was not started, as the destructor may do.
void TDataEngine::Shutdown() {
  ClearCustomFunctions();
  if (IsServer && Server) Server.reset();
  // Sessions hold handles on registered files: they go before the files they use.
  FreeAllSessions();
  LockPhysicalFiles();
  // The registry lock is taken and released by hand, so a failure must release it before it
  // travels on; otherwise the next caller would block. After such a failure the memory files are
  // not reached and Active keeps its value.
  try {
    FreePhysicalFiles();
  } catch (...) {
    UnlockPhysicalFiles();
    throw;
  }
  UnlockPhysicalFiles();
  LockMemoryFiles();
  try {
    FreeMemoryFiles();
  } catch (...) {
    UnlockMemoryFiles();
    throw;
  }
  UnlockMemoryFiles();
  Active = false;
}

void TDataEngine::StartAdminServer() {
  // Does nothing for an engine that is not a server, or before Startup has created the server
  // object.
  if (IsServer && Server) Server->StartAdminServer();
}

void TDataEngine::StartServer() {
  if (IsServer && Server) Server->StartServer();
}

void TDataEngine::SetEngineSignature(std::string_view text) {
  EngineSignature = CutShort(text);
  // The digest is taken from the shortened text that is stored, so text and digest always agree
  // when set here. Assigning EngineSignature directly would leave the old digest in place.
  MD5DigestString(EngineSignature, EngineSignatureDigest);
}

// ---------------------------------------------------------------------------------
// Locales and formats.

void TDataEngine::LoadLocales() {
  // FreeLocales takes LocalesLock itself, and that mutex is not recursive, so it has to run before
  // the guard below.
  FreeLocales();
  std::lock_guard<std::mutex> guard(LocalesLock);
  LocalesLoaded = true;
}

void TDataEngine::FreeLocales() {
  std::lock_guard<std::mutex> guard(LocalesLock);
  // Locales holds bare pointers into LocaleEntries, so both are emptied together. Pointers that
  // FindLocale or GetLocales gave out earlier are invalid from here on.
  Locales.clear();
  LocaleEntries.clear();
  LocalesListed = false;
  LocalesLoaded = false;
}

// The same entries the whole list holds: the system's locales that have an
// abbreviation, German phone-book order beside German (Germany), and locale 0.
TDataLocale* TDataEngine::FindLocaleLocked(uint32_t localeID) const {
  // The caller holds LocalesLock. The function calls itself for German, which is why it must not
  // take the lock.
  if (!LocalesLoaded) return nullptr;
  auto it = LocaleEntries.find(localeID);
  // A found entry may be null: it records that the id was tried before and does not belong to the
  // list, which saves asking the system again.
  if (it != LocaleEntries.end()) return it->second.get();
  auto* self = const_cast<TDataEngine*>(this);
  std::unique_ptr<TDataLocale> entry;
  if (localeID == 0) {
    entry = std::make_unique<TDataLocale>(self, 0, std::string(kAnsiStandardLocaleName), "ANSI");
  } else if (localeID == kGermanPhoneBookLocale) {
    // The phone-book order exists only where German (Germany), id 0x0407, does. The nested call
    // may add that entry to the map, which leaves other entries valid because std::map does not
    // move its nodes.
    if (FindLocaleLocked(MakeLocaleId(MakeLanguageId(7, 1), 0)) != nullptr)
      entry = std::make_unique<TDataLocale>(self, localeID, "German (German Phone Book)", "DEP");
  } else if (IsSystemLocale(localeID)) {
    std::string abbreviation = GetLocaleAbbreviation(localeID);
    if (!abbreviation.empty())
      entry = std::make_unique<TDataLocale>(self, localeID, GetLocaleName(localeID), abbreviation);
  }
  return LocaleEntries.emplace(localeID, std::move(entry)).first->second.get();
}

TDataLocale* TDataEngine::FindLocale(uint32_t localeID) const {
  std::lock_guard<std::mutex> guard(LocalesLock);
  return FindLocaleLocked(localeID);
}

const std::vector<TDataLocale*>& TDataEngine::GetLocales() const {
  std::lock_guard<std::mutex> guard(LocalesLock);
  // Before LoadLocales the empty list is returned. Once listed, the vector is not changed again
  // until FreeLocales, which is why a reference to it can be used outside the lock.
  if (!LocalesLoaded || LocalesListed) return Locales;
  Locales.clear();
  for (uint32_t id : EnumerateSystemLocales()) {
    TDataLocale* locale = FindLocaleLocked(id);
    if (locale == nullptr) continue;
    Locales.push_back(locale);
    if (id == MakeLocaleId(MakeLanguageId(7, 1), 0))
      Locales.push_back(FindLocaleLocked(kGermanPhoneBookLocale));
  }
  std::sort(Locales.begin(), Locales.end(), [](const TDataLocale* a, const TDataLocale* b) {
    return CompareLocaleNames(*a, *b) < 0;
  });
  // Inserted after the sort, so "ANSI Standard" comes first whatever its name compares to.
  Locales.insert(Locales.begin(), FindLocaleLocked(0));
  LocalesListed = true;
  return Locales;
}

bool TDataEngine::IsValidLocaleID(uint32_t localeID) const {
  return localeID == 0 || IsValidLocaleId(localeID);
}

bool TDataEngine::LocaleExists(std::string_view name) const {
  for (const TDataLocale* locale : GetLocales())
    if (EqualsNoCase(locale->Name, name)) return true;
  return false;
}

uint32_t TDataEngine::FindLocaleID(std::string_view name) const {
  for (const TDataLocale* locale : GetLocales())
    if (EqualsNoCase(locale->Name, name)) return locale->LocaleID;
  // 0 is also the id of "ANSI Standard", so this result alone does not tell an unknown name from
  // that locale; LocaleExists does.
  return 0;
}

void TDataEngine::GetSortOrderTable(uint32_t localeID, std::array<uint8_t, 256>& table) {
  // Starts from the identity, so an id without a list entry, or a call before LoadLocales, still
  // yields a usable table.
  for (int i = 0; i < 256; ++i) table[i] = uint8_t(i);
  if (TDataLocale* locale = FindLocale(localeID)) locale->GetSortOrderTable(table);
}

namespace {

// The locale's own text for an item named as the system names its locale items
// ("SDECIMAL", "SMONTHNAME3", ...); empty when the locale does not give one.
std::string ReadLocaleItem(uint32_t localeID, std::string_view item) {
  struct Item {
    std::string_view Name;
    uint32_t Number;
    bool Numbered;  // followed by 1..n
  };
  static constexpr Item kItems[] = {
      {"SCURRENCY", LOCALE_SCURRENCY, false},   {"ICURRENCY", LOCALE_ICURRENCY, false},
      {"INEGCURR", LOCALE_INEGCURR, false},     {"STHOUSAND", LOCALE_STHOUSAND, false},
      {"SDECIMAL", LOCALE_SDECIMAL, false},     {"ICURRDIGITS", LOCALE_ICURRDIGITS, false},
      {"SDATE", LOCALE_SDATE, false},           {"SSHORTDATE", LOCALE_SSHORTDATE, false},
      {"SLONGDATE", LOCALE_SLONGDATE, false},   {"STIME", LOCALE_STIME, false},
      {"S1159", LOCALE_S1159, false},           {"S2359", LOCALE_S2359, false},
      {"ITLZERO", LOCALE_ITLZERO, false},       {"ITIME", LOCALE_ITIME, false},
      {"SABBREVMONTHNAME", LOCALE_SABBREVMONTHNAME1, true},
      {"SMONTHNAME", LOCALE_SMONTHNAME1, true}, {"SABBREVDAYNAME", LOCALE_SABBREVDAYNAME1, true},
      {"SDAYNAME", LOCALE_SDAYNAME1, true}};
  for (const Item& entry : kItems) {
    if (!entry.Numbered) {
      if (item == entry.Name) return ReadLocaleInfo(localeID, entry.Number);
      continue;
    }
    // A numbered name needs at least one character after its prefix. "SMONTHNAME3" leaves "3",
    // while a bare "SMONTHNAME" matches no entry and ends as empty text.
    if (item.size() <= entry.Name.size() || item.substr(0, entry.Name.size()) != entry.Name)
      continue;
    std::string_view digits = item.substr(entry.Name.size());
    uint32_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + uint32_t(c - '0');
    }
    if (n == 0 || n > 12) return {};
    // Relies on the system numbering these items consecutively: "SMONTHNAME3" gives n = 3 and
    // reads LOCALE_SMONTHNAME1 + 2.
    return ReadLocaleInfo(localeID, entry.Number + n - 1);
  }
  return {};
}

std::string ItemOr(uint32_t localeID, std::string_view item, std::string_view fallback) {
  std::string value = ReadLocaleItem(localeID, item);
  // An item the locale leaves empty is treated like one it lacks: both give the fallback.
  return value.empty() ? std::string(fallback) : value;
}

// The item read as a whole number; `otherwise` when it is not one.
int32_t NumberItem(uint32_t localeID, std::string_view item, std::string_view fallback,
                   int32_t otherwise) {
  std::string text = ItemOr(localeID, item, fallback);
  // Nine digits at most, since 999999999 fits in an int32_t and a tenth digit could overflow it. A
  // sign is not a digit, so "-1" gives `otherwise`.
  if (text.empty() || text.size() > 9) return otherwise;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return otherwise;
    value = value * 10 + (c - '0');
  }
  return value;
}

char CharItem(uint32_t localeID, std::string_view item, char fallback) {
  // The view covers the parameter itself, which lives until the function returns. Of a longer text
  // only the first byte is kept.
  std::string text = ItemOr(localeID, item, std::string_view(&fallback, 1));
  return text.empty() ? fallback : text[0];
}

}  // namespace

void TDataEngine::GetLocaleFormatSettings(uint32_t localeID, LocaleFormatSettings& settings) const {
  settings = LocaleFormatSettings{};  // the fixed conventions of locale 0
  if (localeID == 0) return;

  static constexpr std::array<std::string_view, 12> kMonthAbbr = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  static constexpr std::array<std::string_view, 7> kDayAbbr = {"Sun", "Mon", "Tue", "Wed",
                                                               "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 7> kDays = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

  settings.CurrencyText = ItemOr(localeID, "SCURRENCY", "$");
  settings.CurrencyOrder = NumberItem(localeID, "ICURRENCY", "0", 0);
  settings.NegativeCurrencyOrder = NumberItem(localeID, "INEGCURR", "0", 0);
  settings.ThousandsChar = CharItem(localeID, "STHOUSAND", ',');
  settings.DecimalChar = CharItem(localeID, "SDECIMAL", '.');
  // The two defaults differ: a locale without this item gets the text "0" and so 0 digits, while a
  // text that is not a number gives 2.
  settings.CurrencyDigits = NumberItem(localeID, "ICURRDIGITS", "0", 2);
  settings.DateChar = CharItem(localeID, "SDATE", '/');
  settings.ShortDatePattern = ItemOr(localeID, "SSHORTDATE", "M/d/yyyy");
  settings.LongDatePattern = ItemOr(localeID, "SLONGDATE", "dddd, MMMM dd, yyyy");
  settings.TimeChar = CharItem(localeID, "STIME", ':');
  settings.MorningText = ItemOr(localeID, "S1159", "AM");
  settings.AfternoonText = ItemOr(localeID, "S2359", "PM");
  for (int m = 0; m < 12; ++m) {
    std::string n = std::to_string(m + 1);
    settings.MonthAbbreviations[m] = ItemOr(localeID, "SABBREVMONTHNAME" + n, kMonthAbbr[m]);
    settings.MonthNames[m] = ItemOr(localeID, "SMONTHNAME" + n, kMonths[m]);
  }
  // The system counts days from Monday (1) to Sunday (7); the engine from Sunday.
  for (int d = 0; d < 7; ++d) {
    // Slot 0 is Sunday and asks for "SDAYNAME7"; slot 1 is Monday and asks for "SDAYNAME1".
    std::string n = std::to_string(d == 0 ? 7 : d);
    settings.DayAbbreviations[d] = ItemOr(localeID, "SABBREVDAYNAME" + n, kDayAbbr[d]);
    settings.DayNames[d] = ItemOr(localeID, "SDAYNAME" + n, kDays[d]);
  }
  // The time patterns are composed from two flags instead of being read from the system. With both
  // at 1 the short pattern is "hh:mm"; with both at 0, or missing, it is "h:mm AMPM".
  std::string hour = NumberItem(localeID, "ITLZERO", "", 0) != 0 ? "hh" : "h";
  std::string suffix = NumberItem(localeID, "ITIME", "", 0) != 0 ? "" : " AMPM";
  settings.ShortTimePattern = hour + ":mm" + suffix;
  settings.LongTimePattern = hour + ":mm:ss" + suffix;
}

void TDataEngine::SaveFormatSettings(LocaleFormatSettings& settings) const {
  // Takes no lock. A sequence of save, apply and restore stays whole only if the caller holds
  // LockFormatSettings across it.
  settings = FormatSettings;
}

void TDataEngine::ApplyFormatSettings(const LocaleFormatSettings& settings) {
  FormatSettings = settings;
}

// ---------------------------------------------------------------------------------
// Sessions.

void TDataEngine::CreateSession(TEngineSession*& session) {
  // Copied out under its lock as in Startup, so the factory runs without holding gFactoryLock.
  TEngineSessionFactory factory;
  {
    std::lock_guard<std::mutex> guard(gFactoryLock);
    factory = SessionFactory();
  }
  if (!factory) throw std::logic_error("no engine session type is linked into this program");
  // Held while the factory runs. The mutex is recursive, so a session constructor may lock the
  // session list on the same thread.
  std::lock_guard<std::recursive_mutex> guard(SessionLock);
  std::unique_ptr<TEngineSession> created = factory(*this);
  // The caller gets a bare pointer; the engine's list owns the session, which ends through
  // FreeSession or FreeAllSessions.
  session = created.get();
  Sessions.push_back(std::move(created));
}

void TDataEngine::FreeSession(TEngineSession* session) {
  // Freed after the list lock is given back: its destructor frees what a layer above
  // hooked to it, which takes that layer's own locks, and a thread holding those may
  // be waiting here for the list.
  std::unique_ptr<TEngineSession> owned;
  {
    std::lock_guard<std::recursive_mutex> guard(SessionLock);
    auto it = std::find_if(Sessions.begin(), Sessions.end(),
                           [session](const auto& s) { return s.get() == session; });
    // The pointer is only compared, not dereferenced, so one that has already left the list is
    // ignored.
    if (it == Sessions.end()) return;
    owned = std::move(*it);
    Sessions.erase(it);
  }
  owned.reset();
}

void TDataEngine::FreeAllSessions() {
  std::lock_guard<std::recursive_mutex> guard(SessionLock);
  // Frees the newest session first. Each one leaves the list before its destructor runs, so code
  // called from there does not meet a half-destroyed session, and the condition is tested afresh
  // in case that code changed the list.
  while (!Sessions.empty()) {
    std::unique_ptr<TEngineSession> owned = std::move(Sessions.back());
    Sessions.pop_back();
    owned.reset();
  }
}

// ---------------------------------------------------------------------------------
// File registries.

TFileRegistry& TDataEngine::Files() { return EngineFileRegistry(); }
// These forward to the process-wide registry. Locking and freeing are separate steps: Shutdown and
// the destructor take the matching lock around each Free call.
void TDataEngine::LockPhysicalFiles() { Files().LockPhysicalFiles(); }
void TDataEngine::UnlockPhysicalFiles() { Files().UnlockPhysicalFiles(); }
void TDataEngine::LockMemoryFiles() { Files().LockMemoryFiles(); }
void TDataEngine::UnlockMemoryFiles() { Files().UnlockMemoryFiles(); }
void TDataEngine::FreePhysicalFiles() { Files().FreePhysicalFiles(); }
void TDataEngine::FreeMemoryFiles() { Files().FreeMemoryFiles(); }

// ---------------------------------------------------------------------------------
// Table format versions.

std::string TDataEngine::GetTableVersionText(uint8_t version) {
  static constexpr std::array<std::string_view, 7> kTexts = {"1.00", "1.02", "1.04", "1.08",
                                                             "2.00", "3.00", "4.00"};
  // The version byte is the index, so 4 gives "2.00". From 7 on the text is empty, the same bound
  // IsValidTableVersion uses.
  return version < kTexts.size() ? std::string(kTexts[version]) : std::string();
}

// ---------------------------------------------------------------------------------
// Field value helpers.

void SetPhysicalFieldSize(FieldDescriptor& d) {
  switch (d.DataType) {
    case kTypeString:
      // Size counts characters. For Size 10 a wide string takes 10 * 2 + 1 = 21 bytes and any
      // other string 10 + 1 = 11.
      d.PhysicalSize = d.SubType == kSubWide ? uint16_t(d.Size * 2 + 1) : uint16_t(d.Size + 1);
      break;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime: d.PhysicalSize = 4; break;
    case kTypeBlob:
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt: d.PhysicalSize = 8; break;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord: d.PhysicalSize = 2; break;
    case kTypeBCD: d.PhysicalSize = 34; break;
    default: d.PhysicalSize = d.Size; break;  // bytes, variable bytes and unknown types
  }
}

void SetPhysicalFieldDecimals(FieldDescriptor& d) { d.PhysicalDecimals = d.Decimals; }

int32_t GetTypeValueSize(uint8_t dataType, uint8_t subType) {
  // Depends on the type and subtype alone, not on a field's declared size; an unknown type gives
  // 0.
  switch (dataType) {
    case kTypeString:
      if (subType == kSubWide) return 256;
      if (subType == kSubGUID) return 39;
      return 513;
    case kTypeBlob:
    case kTypeBytes:
    case kTypeVarBytes: return 513;
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime: return 4;
    case kTypeBoolean:
    case kTypeSmallInt:
    case kTypeWord: return 2;
    case kTypeFloat:
    case kTypeTimestamp:
    case kTypeLargeInt: return 8;
    case kTypeBCD: return 34;
    default: return 0;
  }
}

int32_t GetKeyFieldSize(const FieldDescriptor& d) {
  // A BCD value is stored in 34 bytes, but EncodeKeyField converts it to currency and writes an
  // 8-byte key. This function and that one must change together.
  return d.DataType == kTypeBCD ? 8 : d.PhysicalSize;
}

void EncodeKeyField(const FieldDescriptor& d, uint8_t* value, uint8_t* key, bool caseInsensitive,
                    uint32_t localeID) {
  uint8_t* dest = key + 1;
  // Each case writes at most PhysicalSize bytes. A short string leaves the rest of the key as it
  // was, so a caller that compares whole keys has to clear the buffer first.
  switch (d.DataType) {
    case kTypeString: {
      if (d.SubType == kSubWide) {
        // Two bytes per character: the whole value up to its zero character; the
        // locale's case folding is for single-byte text only.
        std::size_t units = 0;
        while (2 * units + 1 < d.PhysicalSize && GetU16(value + 2 * units) != 0) ++units;
        // With PhysicalSize 21, a two-character value copies 2 * 2 + 2 = 6 bytes including its
        // zero character. A full ten-character value would need 22 and is held to 21.
        std::memcpy(dest, value, std::min<std::size_t>(2 * units + 2, d.PhysicalSize));
        break;
      }
      // A value without its terminator inside the stored size never reads past it.
      std::size_t length = strnlen(reinterpret_cast<const char*>(value), d.PhysicalSize);
      if (caseInsensitive) LocaleUpperCase(localeID, reinterpret_cast<char*>(value), length);
      // With PhysicalSize 11, "abc" copies 4 bytes with its terminator. A value filling all 11
      // bytes without one copies 11, not 12.
      std::memcpy(dest, value, std::min<std::size_t>(length + 1, d.PhysicalSize));
      break;
    }
    case kTypeDate:
    case kTypeInteger:
    case kTypeTime: IntegerToKey(GetI32(value), dest); break;
    case kTypeBoolean:
    case kTypeWord: WordToKey(GetU16(value), dest); break;
    case kTypeSmallInt: SmallIntToKey(GetI16(value), dest); break;
    case kTypeFloat:
    case kTypeTimestamp: FloatToKey(GetF64(value), dest); break;
    // Goes through the currency form, which is what makes the key shorter than the stored value.
    case kTypeBCD: CurrencyToKey(BCDValueToCurr(value), dest); break;
    case kTypeLargeInt: LargeIntToKey(GetI64(value), dest); break;
    default: std::memcpy(dest, value, d.PhysicalSize); break;  // BLOB, bytes, unknown
  }
}

bool IsValidFieldValueText(std::string_view text, uint8_t dataType) {
  // Tested before the type, so empty text is accepted even for a BLOB, which refuses any other
  // text.
  if (text.empty()) return true;
  const bool currentDate = EqualsNoCase(text, "CURRENT_DATE");
  const bool currentTime = EqualsNoCase(text, "CURRENT_TIME");
  const bool currentTimestamp = EqualsNoCase(text, "CURRENT_TIMESTAMP");
  switch (dataType) {
    case kTypeDate: return currentDate || IsValidDateStr(text);
    case kTypeBlob: return false;
    case kTypeBoolean: return IsValidBooleanStr(text);
    case kTypeSmallInt: return IsValidSmallIntStr(text);
    case kTypeInteger: return IsValidIntegerStr(text);
    case kTypeFloat: return IsValidFloatStr(text);
    case kTypeBCD: return IsValidCurrStr(text);
    case kTypeTime: return currentTime || IsValidTimeStr(text);
    case kTypeTimestamp:
      // A timestamp also takes a date or a time alone, and all three keywords; the date and time
      // types take only their own keyword.
      return currentTimestamp || currentDate || currentTime || IsValidDateStr(text) ||
             IsValidTimestampStr(text) || IsValidTimeStr(text);
    case kTypeWord: return IsValidWordStr(text);
    case kTypeLargeInt: return IsValidLargeIntStr(text);
    default: return true;  // strings, bytes and unknown types take any text
  }
}

// ---------------------------------------------------------------------------------
// Ordering helpers.

int CompareSortEntries(const TSortEntry& a, const TSortEntry& b) {
  // The order comes from the first entry's locale, so both entries must carry the same one, as
  // those built in TDataLocale::GetSortOrderTable do.
  return Sign(LocaleCompareChar(a.LocaleID, char(a.Character), char(b.Character)));
}

int CompareLocaleNames(const TDataLocale& a, const TDataLocale& b) {
  // Compared under locale 0, so the list's order does not depend on either locale being compared.
  return Sign(LocaleCompareStr(0, a.Name.c_str(), b.Name.c_str(), 0, false));
}

int CompareFileObjectName(std::string_view fileName, std::string_view name) {
  // Only the ends are trimmed: " Orders " equals "orders", but a blank inside a name counts.
  return Sign(CompareShortText(Trim(fileName), Trim(name)));
}

int CompareTableName(std::string_view tableName, std::string_view name) {
  return Sign(CompareShortText(Trim(tableName), Trim(name)));
}

}  // namespace vizara
