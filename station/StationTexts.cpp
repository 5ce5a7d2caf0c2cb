/*
 * Holds the station's texts in one compile-time table, a row per key and a column per language,
 * and looks them up by using the key's number as the index. Two static_asserts keep the table and
 * the enum in step, so a key added, removed or moved in one must be changed in the other as well.
 * Say fills the numbered places of what Phrase returns, while Phrases lists the whole table for
 * one language with the places left open. The views handed out point at string literals and stay
 * valid for the whole program.
 */
#include "StationTexts.h"

#include <cctype>

namespace kiv::station {

namespace {

// One row of the catalogue. Name is the key's spelling outside the program and is the same in
// every language; the other three views are the texts, which Phrase picks from by language.
struct TEntry {
  TStationText Key;
  std::string_view Name, English, German, Chinese;
};

// In the keys' order; a test holds every key to every language and the same places in each.
constexpr TEntry Catalogue[] = {
    {TStationText::StartWatching, "startWatching", "Start watching", "Überwachung starten",
     "开始监视"},
    {TStationText::StopWatching, "stopWatching", "Stop watching", "Überwachung beenden",
     "停止监视"},
    {TStationText::JobCaption, "jobCaption", "Job", "Ablauf", "作业"},
    {TStationText::SupplyCaption, "supplyCaption", "Supply", "Versorgung", "供电"},
    {TStationText::OperatorCaption, "operatorCaption", "Operator", "Bediener", "操作员"},
    {TStationText::OrderCaption, "orderCaption", "Order", "Auftrag", "工单"},
    {TStationText::JobChoiceTest, "jobChoiceTest", "Test", "Test", "测试"},
    {TStationText::JobChoiceUpdate, "jobChoiceUpdate", "Update", "Update", "更新"},
    {TStationText::JobChoiceUpdateTest, "jobChoiceUpdateTest", "Update + test", "Update + Test",
     "更新 + 测试"},
    {TStationText::PassTone, "passTone", "PASS tone", "PASS-Ton", "PASS 提示音"},
    {TStationText::FailTone, "failTone", "FAIL tone", "FAIL-Ton", "FAIL 提示音"},
    {TStationText::ScanOrType, "scanOrType", "scan or type", "scannen oder tippen", "扫码或输入"},
    {TStationText::SerialPorts, "serialPorts", "serial ports", "serielle Schnittstellen", "串口"},
    {TStationText::Retest, "retest", "Retest", "Erneut prüfen", "重新测试"},
    {TStationText::SettingsProblem, "settingsProblem", "Settings: {1}", "Einstellungen: {1}",
     "设置：{1}"},
    {TStationText::NotWatchingBecause, "notWatchingBecause", "Not watching: {1}",
     "Keine Überwachung: {1}", "未监视：{1}"},
    {TStationText::OperatorNotTaken, "operatorNotTaken", "Operator {1}; not taken",
     "Bediener {1}; nicht übernommen", "操作员 {1}；未采用"},
    {TStationText::OrderNotTaken, "orderNotTaken", "Order {1}; not taken",
     "Auftrag {1}; nicht übernommen", "工单 {1}；未采用"},
    {TStationText::BacklogOne, "backlogOne", "{1} run waiting for the central store",
     "{1} Lauf wartet auf die zentrale Datenbank", "{1} 条记录等待写入中央数据库"},
    {TStationText::BacklogMany, "backlogMany", "{1} runs waiting for the central store",
     "{1} Läufe warten auf die zentrale Datenbank", "{1} 条记录等待写入中央数据库"},
    {TStationText::StopWatchingTitle, "stopWatchingTitle", "Stop watching", "Überwachung beenden",
     "停止监视"},
    {TStationText::StopWatchingOne, "stopWatchingOne",
     "{1} run is under way. Stop watching and interrupt it?",
     "{1} Lauf ist im Gange. Überwachung beenden und ihn unterbrechen?",
     "{1} 个运行正在进行。停止监视并中断它吗？"},
    {TStationText::StopWatchingMany, "stopWatchingMany",
     "{1} runs are under way. Stop watching and interrupt them?",
     "{1} Läufe sind im Gange. Überwachung beenden und sie unterbrechen?",
     "{1} 个运行正在进行。停止监视并全部中断吗？"},
    {TStationText::Today, "today",
     "Today:  runs {1}   PASS {2}   FAIL {3}   ERROR {4}   first-pass yield {5}",
     "Heute:  Läufe {1}   PASS {2}   FAIL {3}   ERROR {4}   Erstausbeute {5}",
     "今日：  运行 {1}   PASS {2}   FAIL {3}   ERROR {4}   一次通过率 {5}"},
    {TStationText::WindowBundle, "windowBundle", "Bundle {1}", "Paket {1}", "配置包 {1}"},
    // A tile names its job by the run's own word in English, as the run object does.
    {TStationText::TileJobTest, "tileJobTest", "test", "Test", "测试"},
    {TStationText::TileJobUpdate, "tileJobUpdate", "update", "Update", "更新"},
    {TStationText::TileJobUpdateTest, "tileJobUpdateTest", "update+test", "Update + Test",
     "更新 + 测试"},
    {TStationText::TileNotWatching, "tileNotWatching", "Not watching", "Keine Überwachung",
     "未监视"},
    {TStationText::TileEmpty, "tileEmpty", "Empty - plug a programmer in",
     "Leer - Programmiergerät einstecken", "空 - 请插入编程器"},
    {TStationText::TileAway, "tileAway", "Away - {1}", "Nicht erreichbar - {1}", "无法连接 - {1}"},
    {TStationText::TileJobStep, "tileJobStep", "{1}  {2}", "{1}  {2}", "{1}  {2}"},
    {TStationText::TileStopping, "tileStopping", "{1}  stopping - the run is being interrupted",
     "{1}  hält an - der Lauf wird unterbrochen", "{1}  正在停止 - 运行被中断"},
    {TStationText::TileDoneBefore, "tileDoneBefore", "{1}  done at {2}, before the restart",
     "{1}  fertig um {2}, vor dem Neustart", "{1}  已于 {2} 完成（重启之前）"},
    {TStationText::TileInterrupted, "tileInterrupted", "INTERRUPTED", "UNTERBROCHEN", "已中断"},
    {TStationText::TileNotRecorded, "tileNotRecorded", "{1}  NOT RECORDED",
     "{1}  NICHT GESPEICHERT", "{1}  未记录"},
    {TStationText::TileFailedReading, "tileFailedReading", "{1} {2} V, allowed {3}-{4} V",
     "{1} {2} V, erlaubt {3}-{4} V", "{1} {2} V，允许 {3}-{4} V"},
    {TStationText::TileMorePins, "tileMorePins", "+{1} more pins", "+{1} weitere Pins",
     "另有 {1} 个引脚"},
    {TStationText::SummaryTotals, "summaryTotals", "runs {1}, passed {2}, failed {3}, errors {4}",
     "Läufe {1}, bestanden {2}, durchgefallen {3}, Fehler {4}",
     "运行 {1}，通过 {2}，失败 {3}，错误 {4}"},
    {TStationText::ColumnSerial, "columnSerial", "serial", "Seriennr.", "序列号"},
    {TStationText::ColumnRuns, "columnRuns", "runs", "Läufe", "运行"},
    {TStationText::ColumnPassed, "columnPassed", "passed", "bestanden", "通过"},
    {TStationText::ColumnFailed, "columnFailed", "failed", "durchgef.", "失败"},
    {TStationText::ColumnErrors, "columnErrors", "errors", "Fehler", "错误"},
    {TStationText::PanelTitle, "panelTitle", "Station", "Station", "工位"},
    {TStationText::PanelStationAway, "panelStationAway", "station away", "Station nicht erreichbar",
     "工位无响应"},
    {TStationText::PanelConnecting, "panelConnecting", "connecting", "verbinde", "正在连接"},
    {TStationText::PanelWatching, "panelWatching", "watching", "überwacht", "监视中"},
    {TStationText::PanelStopped, "panelStopped", "stopped", "angehalten", "已停止"},
    {TStationText::PanelBundle, "panelBundle", "bundle {1}", "Paket {1}", "配置包 {1}"},
    {TStationText::PanelNoBundle, "panelNoBundle", "no bundle", "kein Paket", "无配置包"},
    {TStationText::PanelBacklog, "panelBacklog", "{1} waiting for the store",
     "{1} warten auf die Datenbank", "{1} 条等待写入数据库"},
    {TStationText::PanelRuns, "panelRuns", "runs", "Läufe", "运行"},
    {TStationText::PanelPassed, "panelPassed", "passed", "bestanden", "通过"},
    {TStationText::PanelFailed, "panelFailed", "failed", "durchgefallen", "失败"},
    {TStationText::PanelErrors, "panelErrors", "errors", "Fehler", "错误"},
    {TStationText::PanelFirstPassYield, "panelFirstPassYield", "first-pass yield", "Erstausbeute",
     "一次通过率"},
    {TStationText::PanelNoSerial, "panelNoSerial", "---", "---", "---"},
    {TStationText::PanelEmpty, "panelEmpty", "empty", "leer", "空"},
    {TStationText::PanelRunning, "panelRunning", "running", "läuft", "运行中"},
    {TStationText::PanelNotRecorded, "panelNotRecorded", "not recorded", "nicht gespeichert",
     "未记录"},
    {TStationText::PanelEarlier, "panelEarlier", "passed earlier today", "heute schon bestanden",
     "今日已通过"},
    {TStationText::PanelOperator, "panelOperator", "operator", "Bediener", "操作员"},
    {TStationText::PanelOrder, "panelOrder", "order", "Auftrag", "工单"},
    {TStationText::PanelToken, "panelToken", "token", "Schlüssel", "令牌"},
    {TStationText::PanelUnlock, "panelUnlock", "unlock controls", "Bedienung freigeben",
     "解锁控制"},
    {TStationText::PanelViewOnly, "panelViewOnly", "view only", "nur ansehen", "仅查看"},
    {TStationText::PanelSet, "panelSet", "set", "setzen", "设置"},
    {TStationText::PanelRefused, "panelRefused", "refused: the token is not right",
     "abgelehnt: der Schlüssel stimmt nicht", "已拒绝：令牌不正确"},
    {TStationText::PanelControlFailed, "panelControlFailed", "not done", "nicht ausgeführt",
     "未执行"},
    {TStationText::PanelDone, "panelDone", "done", "erledigt", "完成"},
};
// Catches a row missing at the end, which the order check below can't see because it only looks at
// rows that exist. It counts on Count_ staying the last enumerator.
static_assert(std::size(Catalogue) == static_cast<std::size_t>(TStationText::Count_),
              "every key has its entry");

// Compares each row's key with its index. If the rows of keys 3 and 4 were swapped, it would
// return false at i = 3 and the build would stop, where EntryOf would otherwise return the wrong
// text without any error.
constexpr bool InKeyOrder() {
  for (std::size_t i = 0; i < std::size(Catalogue); ++i)
    if (static_cast<std::size_t>(Catalogue[i].Key) != i) return false;
  return true;
}
static_assert(InKeyOrder(), "the catalogue lists the keys in their order");

// A key outside the table, such as Count_, gets the first row instead of a read past the end, so
// callers always receive a valid reference.
const TEntry& EntryOf(TStationText key) {
  const auto i = static_cast<std::size_t>(key);
  return Catalogue[i < std::size(Catalogue) ? i : 0];
}

}  // namespace

// LanguageNamed compares its lowered input with these codes, so each must stay two lowercase
// letters, or that language could no longer be chosen by code. English is reached by leaving the
// switch, which also gives a value outside the enum a result.
std::string_view LanguageCode(TLanguage language) {
  switch (language) {
    case TLanguage::German:
      return "de";
    case TLanguage::Chinese:
      return "zh";
    case TLanguage::English:
      break;
  }
  return "en";
}

// Falls back to English in the same way as LanguageCode. The name doesn't depend on the language
// currently shown, so operators can find their own in a list.
std::string_view LanguageName(TLanguage language) {
  switch (language) {
    case TLanguage::German:
      return "Deutsch";
    case TLanguage::Chinese:
      return "中文";
    case TLanguage::English:
      break;
  }
  return "English";
}

std::optional<TLanguage> LanguageNamed(std::string_view code) {
  // "de", "DE", "de-AT", "zh_CN": the language before its region.
  const std::size_t cut = code.find_first_of("-_");
  // Without a separator cut is npos and substr keeps the whole code: "de" stays "de", while
  // "zh_CN" becomes "zh".
  const std::string_view base = code.substr(0, cut);
  // Rejects an empty code, "deu" and "-de", whose base is empty. The reads of base[0] and base[1]
  // below depend on this check.
  if (base.size() != 2) return std::nullopt;
  // The casts to unsigned char matter: std::tolower is undefined for a negative value other than
  // EOF, which a plain char can hold for a non-ASCII byte.
  const std::string lower{static_cast<char>(std::tolower(static_cast<unsigned char>(base[0]))),
                          static_cast<char>(std::tolower(static_cast<unsigned char>(base[1])))};
  // Searching AllLanguages means a new language must be listed there as well as in LanguageCode
  // before its code is accepted. A well-formed but unknown code such as "fr" ends in nullopt.
  for (TLanguage l : AllLanguages)
    if (LanguageCode(l) == lower) return l;
  return std::nullopt;
}

// Returns a view into the catalogue, so nothing is copied and {1} and its like are still in the
// text. A language outside the enum reads the English column.
std::string_view Phrase(TLanguage language, TStationText key) {
  const TEntry& e = EntryOf(key);
  switch (language) {
    case TLanguage::German:
      return e.German;
    case TLanguage::Chinese:
      return e.Chinese;
    case TLanguage::English:
      break;
  }
  return e.English;
}

// Builds the result in one pass over the phrase. Since only the phrase is scanned and never out, a
// value that itself contains "{2}" comes through unchanged.
std::string Say(TLanguage language, TStationText key, const std::vector<std::string>& values) {
  const std::string_view phrase = Phrase(language, key);
  std::string out;
  // The extra 16 bytes are only a starting allowance for the values; longer ones make the string
  // grow.
  out.reserve(phrase.size() + 16);
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    // A place is exactly three characters, a brace, a digit from 1 to 9 and a brace, so a phrase
    // can have nine at most; "{0}" and "{12}" are copied as ordinary text. The length test comes
    // first and keeps both look-aheads inside the phrase.
    if (phrase[i] == '{' && i + 2 < phrase.size() && phrase[i + 1] >= '1' && phrase[i + 1] <= '9' &&
        phrase[i + 2] == '}') {
      // Places count from one and values from zero: "{3}" gives '3' - '1' = 2, so values[2].
      const auto n = static_cast<std::size_t>(phrase[i + 1] - '1');
      // A place without a value vanishes instead of failing: "Settings: {1}" with no values
      // becomes "Settings: ". Surplus values are ignored.
      if (n < values.size()) out += values[n];
      // Skips the digit and the closing brace; the loop's own increment steps over the opening
      // one.
      i += 2;
      continue;
    }
    // Copying byte by byte keeps UTF-8 text whole, because no byte of a multi-byte character can
    // equal a brace or a digit.
    out += phrase[i];
  }
  return out;
}

std::string_view SayKey(TStationText key) {
  return EntryOf(key).Name;
}

// Goes through Phrase for each row, so the choice of language column and its English fallback are
// the same as for a single text. The pairs hold views, and only the vector is allocated.
std::vector<std::pair<std::string_view, std::string_view>> Phrases(TLanguage language) {
  std::vector<std::pair<std::string_view, std::string_view>> all;
  all.reserve(std::size(Catalogue));
  for (const TEntry& e : Catalogue)
    all.emplace_back(e.Name, Phrase(language, e.Key));
  return all;
}

}  // namespace kiv::station
