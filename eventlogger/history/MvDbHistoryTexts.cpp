// The texts of boot-project event classes kept in the history database. When an event of a
// volatile class (one the formatter found in the boot project or a loaded resource file) is
// stored, the worker copies the class's names, details and properties and the event's texts,
// causes, remedies and details into the text tables, once per class and per event. The logger
// is also the formatter's text provider: when the files of a class are gone, the formatter asks
// it, and it answers from those tables in the best available language.
#include <sqlite3.h>

#include <map>

#include "eventlogger/history/MvDbHistoryLogger.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::CauseRemedyDefinition;
using MvEventLoggerCommon::DetailDefinition;

namespace {

// Returned by the name and text lookups for a null class or a failed statement. A lookup that
// merely finds no row is not a failure: it returns 0 and leaves the caller's string as it was.
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
// The LCID of a text without language.
constexpr uint32_t kNoLanguage = 0xFFFFFFFFu;

// Id of the newest row in StringLocalized. The subquery runs when the surrounding statement is
// executed, not when it is prepared, so an insert that uses it must run after
// PersistStringLocalized and before another string is added. Callers that store several strings in
// a row reach the earlier ones by subtracting 1 or 2.
#define MV_LATEST "(SELECT Id FROM StringLocalized ORDER BY Id DESC LIMIT 1)"

// The best translation of the string in `column`: the LCID asked for (?L), its primary language
// (?P), any variant of it, no language, LCID 0, English, German, any other.
#define MV_BEST(column, L, P)                                                                  \
  "(SELECT Text FROM Translations INNER JOIN StringLocalized_Translations ON Translations.Id " \
  "= StringLocalized_Translations.TranslationId Where "                                        \
  "StringLocalized_Translations.StringLocalizedId = " column " ORDER BY CASE WHEN LcId = ?" L  \
  " THEN 0 WHEN LcId = ?" P " THEN 1 WHEN (LcId & 0x3ff) = ?" P                                \
  " THEN 2 WHEN LcId IS NULL THEN 3 WHEN LcId = 0 THEN 4 WHEN (LcId & 0x3ff)  = 9 THEN 5 "     \
  "WHEN (LcId & 0x3ff)  = 7 THEN 6 ELSE 7 END ASC )"

// Marks of what is stored. A class counts as stored with its names or its details, an event
// with its text, causes and remedies or details, so that a class or an event without names or
// texts is not stored again with every event (the cause/remedy index would refuse the copy).
const char kClassTextsStored[] =
    "SELECT 1 FROM EventClassNames WHERE EventClass = ?1 UNION ALL SELECT 1 FROM "
    "EventClassDetails WHERE EventClass = ?1 LIMIT 1";
// The key is the pair of class and event id, since the same id may occur in several classes. One
// hit in one of the three tables is enough, hence the LIMIT 1 over the whole union.
const char kEventTextsStored[] =
    "SELECT 1 FROM EventTexts WHERE EventClass = ?1 AND EventId = ?2 UNION ALL SELECT 1 FROM "
    "CauseRemedy WHERE EventClass = ?1 AND EventId = ?2 UNION ALL SELECT 1 FROM EventDetails "
    "WHERE EventClass = ?1 AND EventId = ?2 LIMIT 1";

// The class is ?1, so the language parameters are ?2 and ?3 here, but ?3 and ?4 in the event
// queries, where ?2 is the event id. SelectLocalized and SelectDetails bind in exactly this order.
// The best-translation subquery has no LIMIT because SQLite takes the first row of a subquery used
// as a value.
const char kSelectClassName[] =
    "SELECT" MV_BEST("EventClassNames.StringLocalizedId", "2",
                     "3") " AS Text FROM EventClassNames WHERE EventClass = ?1 LIMIT 1";
const char kSelectEventText[] = "SELECT" MV_BEST(
    "EventTexts.StringLocalizedId", "3",
    "4") " AS Text FROM EventTexts WHERE EventClass = ?1 AND EventId = ?2 LIMIT 1;";
// Cause and remedy are ranked separately, so one row can carry them in different languages. An id
// that is NULL matches no translation and gives a NULL text, which the reader turns into an empty
// string.
const char kSelectCauseRemedy[] =
    "SELECT CauseRemedy.Idx, " MV_BEST("CauseRemedy.CauseId", "3", "4") " AS Cause, " MV_BEST(
        "CauseRemedy.RemedyId", "3",
        "4") " AS Remedy FROM CauseRemedy WHERE EventClass = ?1 AND EventId=?2";
// The column order Name, Text, Comment is the order in which SelectDetails fills a Detail; change
// both together.
const char kSelectClassDetails[] =
    "SELECT " MV_BEST("EventClassDetails.NameId", "2", "3") " AS Name, " MV_BEST(
        "EventClassDetails.TextId", "2",
        "3") " AS Text, " MV_BEST("EventClassDetails.CommentId", "2",
                                  "3") " AS Comment FROM EventClassDetails WHERE EventClass = ?1";
const char kSelectEventDetails[] =
    "SELECT " MV_BEST("EventDetails.NameId", "3", "4") " AS Name, " MV_BEST(
        "EventDetails.TextId", "3", "4") " AS Text, " MV_BEST("EventDetails.CommentId", "3", "4")
    " AS Comment FROM EventDetails WHERE EventClass = ?1 AND EventId=?2";

// Turns a NULL column into an empty string. The result is a copy, so it stays valid after the
// statement is stepped on or reset, which the lookups do before they return.
std::string Column(SQLiteCommand& cmd, int column) {
  const char* t = cmd.GetString(column);
  return t != nullptr ? t : "";
}

// XML text with the five special characters written as entities.
void AppendEscaped(std::string& out, const char* text) {
  // A NULL text adds nothing, so the element around it is still written, just without content.
  if (text == nullptr) return;
  for (const char* p = text; *p != 0; ++p) {
    // Each input character is looked at once and the output is not scanned again, so the ampersand
    // of an entity is not escaped a second time: a<b&c becomes a&lt;b&amp;c. The bytes of
    // multi-byte UTF-8 characters match no case and pass unchanged.
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *p;
    }
  }
}

// <name LcId="lcid">text</name>; a NULL LCID is written as 0.
void AppendLocalized(std::string& out, const char* name, SQLiteCommand& cmd, int lcidColumn,
                     int textColumn, const char* equals = "=") {
  // The element name goes out unescaped, so it has to be a valid tag; callers pass a literal or a
  // kind produced by the CASE of their query. The equals argument only varies the spacing before
  // the sign: class names pass " =" and get <Name LcId ="1033">.
  uint32_t lcid = 0;
  if (!cmd.IsNull(lcidColumn)) cmd.Get(lcidColumn, lcid);
  out += "<";
  out += name;
  out += " LcId";
  out += equals;
  out += "\"" + std::to_string(lcid) + "\">";
  AppendEscaped(out, cmd.GetString(textColumn));
  out += "</";
  out += name;
  out += ">";
}

// Writes the rows of a prepared details query (detail id, language, text, kind) as one <Detail>
// element per detail id.
void AppendDetails(std::string& out, SQLiteCommand& cmd) {
  // A new element starts when the id differs from that of the row before, so the rows of one
  // detail must arrive next to each other. Ids 5, 5, 6 give two elements, the first with two
  // children. The open flag, not the -1, marks that nothing has been started yet.
  int64_t previous = -1;
  bool open = false;
  while (cmd.Exec(ExecStep) == SQLITE_ROW) {
    int64_t detail = 0;
    cmd.Get(0, detail);
    if (!open || detail != previous) {
      if (open) out += "</Detail>";
      out += "<Detail>";
      open = true;
      previous = detail;
    }
    // The kind is used as the tag: Name, Text or Comment. The literal 'NULL' comes from a left
    // join that found no string; such a row opens its <Detail> but adds no child.
    std::string kind = Column(cmd, 3);
    if (kind != "NULL") AppendLocalized(out, kind.c_str(), cmd, 1, 2);
  }
  // Closes the last detail, which no following row can close. A query without rows writes nothing
  // at all.
  if (open) out += "</Detail>";
}

}  // namespace

// ---- storing ------------------------------------------------------------------------------

int MvDbHistoryLogger::PersistVolatileDisplayTexts(const char* cls, unsigned eventId) {
  if (m_formatter == nullptr) return 3;
  bool isVolatile = false;
  // A class whose volatility can't be determined is treated like one that is not volatile: nothing
  // is stored and the call reports success.
  if (m_formatter->IsVolatile(cls, isVolatile) != 0 || !isVolatile) return 0;
  bool stored = false;
  int rc = IsEventClassNamesPersistent(cls, stored);
  if (!IsSuccess(rc)) return rc;
  // The check hands back the code of its step, which is SQLITE_ROW or SQLITE_DONE even when all
  // went well. Starting again from 0 makes a step that is skipped, because the formatter has
  // nothing to give, count as success.
  rc = 0;
  // Names, details and properties are stored in this order, and a failure stops the rest.
  // Properties are not part of the stored mark, so a class with neither names nor details comes
  // through here again with each event. The formatter's getters signal success differently: 0 for
  // names and texts, a true value for the definitions.
  if (!stored) {
    LcidTexts names;
    if (m_formatter->GetEventClassNames(cls, names) == 0) rc = PersistEventClassNames(cls, names);
    if (IsSuccess(rc)) {
      std::vector<DetailDefinition> details;
      if (m_formatter->GetEventClassDetailsDefinition(cls, details))
        rc = PersistEventClassDetails(cls, details);
    }
    if (IsSuccess(rc)) {
      std::vector<PropertyType> properties = m_formatter->GetClassProperties(cls);
      if (!properties.empty()) rc = PersistEventClassProperties(cls, properties);
    }
  }
  if (!IsSuccess(rc)) return rc;
  // Done for known classes too, because the events of a class are stored one by one as they occur.
  // The flag is reused and from here on speaks of the event, not of the class.
  rc = IsEventTextPersistent(cls, eventId, stored);
  if (!IsSuccess(rc) || stored) return IsSuccess(rc) ? 0 : rc;
  rc = 0;
  LcidTexts texts;
  if (m_formatter->GetEventTexts(cls, eventId, texts) == 0)
    rc = PersistEventTexts(cls, eventId, texts);
  std::vector<CauseRemedyDefinition> causes;
  if (m_formatter->GetCauseRemedyDefinition(cls, eventId, causes))
    rc = PersistCauseRemedy(cls, eventId, causes);
  std::vector<DetailDefinition> details;
  if (m_formatter->GetEventDetailsDefinition(cls, eventId, details))
    rc = PersistEventDetails(cls, eventId, details);
  return IsSuccess(rc) ? 0 : rc;
}

// Returns the step's own code, so success is not 0 here and callers must test it with IsSuccess.
// The flag is written only once the statement could be prepared.
int MvDbHistoryLogger::IsEventClassNamesPersistent(const char* cls, bool& stored) {
  SQLiteCommand* s;
  int rc = Statement(m_classTextsStored, kClassTextsStored, s);
  if (!IsSuccess(rc)) return rc;
  s->Bind(1, cls);
  rc = s->Exec(ExecStep);
  stored = rc == SQLITE_ROW;
  // The statement is kept in a member and used again. SQLite refuses to bind new values to a
  // statement that has been stepped and not reset, so the reset must follow even when a row was
  // found.
  s->Reset();
  return rc;
}

int MvDbHistoryLogger::IsEventTextPersistent(const char* cls, unsigned eventId, bool& stored) {
  SQLiteCommand* s;
  int rc = Statement(m_eventTextsStored, kEventTextsStored, s);
  if (!IsSuccess(rc)) return rc;
  s->Bind(1, cls);
  s->Bind(2, static_cast<uint32_t>(eventId));
  rc = s->Exec(ExecStep);
  stored = rc == SQLITE_ROW;
  s->Reset();
  return rc;
}

// Stores one string in all its languages: a new StringLocalized row, then for each language a
// Translations row and a link between the two. An empty map still creates the StringLocalized row.
// PersistDetails depends on that, because it counts back from the newest id and needs one id per
// string.
int MvDbHistoryLogger::PersistStringLocalized(const LcidTexts& texts) {
  SQLiteCommand* s;
  // NULL leaves the choice of the id to SQLite. The links below and the caller's insert find this
  // row again through the newest id.
  int rc = Statement(m_newString, "INSERT INTO StringLocalized VALUES(NULL)", s);
  if (IsSuccess(rc)) rc = s->Exec(ExecReset);
  for (const auto& [lcid, text] : texts) {
    if (!IsSuccess(rc)) break;
    // Translations are shared between strings. When the insert is ignored because the text is
    // already there, no new row id exists, so the link below looks the translation up by language
    // and text instead of relying on the last insert.
    rc = Statement(m_insertTranslation,
                   "INSERT OR IGNORE INTO [Translations] ([LcId], [Text]) VALUES (?, ?)", s);
    if (!IsSuccess(rc)) break;
    // The marker for a text without language is never stored as a number; the column becomes NULL,
    // which the ranking in the lookups tests for separately.
    if (lcid == kNoLanguage)
      s->BindNull(1);
    else
      s->Bind(1, lcid);
    s->Bind(2, text.c_str(), static_cast<int>(text.size()));
    rc = s->Exec(ExecReset);
    if (!IsSuccess(rc)) break;
    // Two link statements are needed because in SQL a comparison with NULL is never true: LcId=?
    // with a NULL bound would find nothing. The variant without language also has one parameter
    // less, so the text is parameter 1 there and parameter 2 in the other. LIMIT 1 settles on one
    // row if several match.
    if (lcid == kNoLanguage) {
      rc = Statement(m_linkWithoutLanguage,
                     "INSERT INTO StringLocalized_Translations(StringLocalizedId, TranslationId) "
                     "VALUES (" MV_LATEST
                     " , (SELECT Id from Translations WHERE LcId IS NULL AND "
                     "Text=? LIMIT 1))",
                     s);
      if (!IsSuccess(rc)) break;
      s->Bind(1, text.c_str(), static_cast<int>(text.size()));
    } else {
      rc = Statement(m_linkWithLanguage,
                     "INSERT INTO StringLocalized_Translations(StringLocalizedId, TranslationId) "
                     "VALUES (" MV_LATEST
                     ", (SELECT Id from Translations WHERE LcId=? AND "
                     "Text=? LIMIT 1))",
                     s);
      if (!IsSuccess(rc)) break;
      s->Bind(1, lcid);
      s->Bind(2, text.c_str(), static_cast<int>(text.size()));
    }
    rc = s->Exec(ExecReset);
  }
  return rc;
}

// Without names no string is created and no row written, so the names alone do not mark the class
// as stored; its details still can.
int MvDbHistoryLogger::PersistEventClassNames(const char* cls, const LcidTexts& names) {
  if (names.empty()) return 0;
  // Must come directly before the insert, which takes the newest string id as the id of these
  // names.
  int rc = PersistStringLocalized(names);
  SQLiteCommand* s;
  if (IsSuccess(rc))
    rc = Statement(
        m_insertClassName,
        "INSERT INTO [EventClassNames] ([EventClass], [StringLocalizedId]) VALUES (?, " MV_LATEST
        ")",
        s);
  if (IsSuccess(rc)) {
    s->Bind(1, cls);
    rc = s->Exec(ExecReset);
  }
  return rc;
}

// Works like PersistEventClassNames with the event id added to the key: store the string first,
// then let the insert pick up its id.
int MvDbHistoryLogger::PersistEventTexts(const char* cls, unsigned eventId,
                                         const LcidTexts& texts) {
  if (texts.empty()) return 0;
  int rc = PersistStringLocalized(texts);
  SQLiteCommand* s;
  if (IsSuccess(rc))
    rc = Statement(m_insertEventText,
                   "INSERT INTO [EventTexts] ([EventClass], [EventId], [StringLocalizedId]) "
                   "VALUES (?, ?, " MV_LATEST ")",
                   s);
  if (IsSuccess(rc)) {
    s->Bind(1, cls);
    s->Bind(2, static_cast<uint32_t>(eventId));
    rc = s->Exec(ExecReset);
  }
  return rc;
}

// Writes one row per entry, with the statement chosen by which of the two texts exist. With both,
// the cause is stored first and the remedy second: if they get ids 41 and 42, the newest id minus
// 1 is the cause and the newest id the remedy. With just one, that one is the newest. A missing
// text leaves its column out of the insert.
int MvDbHistoryLogger::PersistCauseRemedy(const char* cls, unsigned eventId,
                                          const std::vector<CauseRemedyDefinition>& list) {
  int rc = 0;
  for (const CauseRemedyDefinition& cr : list) {
    bool cause = !cr.Cause.empty(), remedy = !cr.Remedy.empty();
    const char* sql =
        cause && remedy
            ? "INSERT INTO [CauseRemedy] ([EventClass], [EventId], [Idx], [CauseId], [RemedyId]) "
              "VALUES (?, ?, ?, (" MV_LATEST " - 1), " MV_LATEST ")"
        : cause ? "INSERT INTO [CauseRemedy] ([EventClass], [EventId], [Idx], [CauseId]) VALUES "
                  "(?, ?, ?, " MV_LATEST ")"
        : remedy
            ? "INSERT INTO [CauseRemedy] ([EventClass], [EventId], [Idx], [RemedyId]) VALUES (?, "
              "?, ?, " MV_LATEST ")"
            : "INSERT INTO [CauseRemedy] ([EventClass], [EventId], [Idx]) VALUES (?, ?, ?)";
    // Prepared and bound before the strings are written, so a statement that can't be prepared
    // leaves no strings behind. The newest id is still the right one, since it is read only when
    // the command is executed below.
    SQLiteCommand cmd(m_connection.get());
    rc = cmd.Prepare(sql);
    if (!IsSuccess(rc)) break;
    cmd.Bind(1, cls);
    cmd.Bind(2, static_cast<uint32_t>(eventId));
    cmd.Bind(3, cr.Idx.c_str());
    // Swapping these two lines would exchange cause and remedy in the stored row, because the
    // insert tells them apart only by the order of their ids.
    if (cause) rc = PersistStringLocalized(cr.Cause);
    if (IsSuccess(rc) && remedy) rc = PersistStringLocalized(cr.Remedy);
    if (IsSuccess(rc)) rc = cmd.Exec(ExecFinalize);
    if (!IsSuccess(rc)) break;
  }
  return rc;
}

// Shared by event and class details. A null eventId means class details, and both SQL texts must
// then have the class as their only parameter. The first text is for details without a comment,
// the second for those with one; they differ in how far they count back from the newest id.
int MvDbHistoryLogger::PersistDetails(const char* sql, const char* commentSql, const char* cls,
                                      const unsigned* eventId,
                                      const std::vector<DetailDefinition>& list) {
  int rc = 0;
  for (const DetailDefinition& d : list) {
    bool comment = !d.Comment.empty();
    SQLiteCommand cmd(m_connection.get());
    rc = cmd.Prepare(comment ? commentSql : sql);
    if (!IsSuccess(rc)) break;
    cmd.Bind(1, cls);
    if (eventId != nullptr) cmd.Bind(2, static_cast<uint32_t>(*eventId));
    // Name, text and comment must be stored in this order, with nothing in between. With ids 10,
    // 11 and 12 the comment form takes 12 - 2, 12 - 1 and 12; without a comment the newest id is
    // 11 and the name is 11 - 1. Name and text are stored even when empty, otherwise the offsets
    // would point at strings of another entry.
    rc = PersistStringLocalized(d.Name);
    if (IsSuccess(rc)) rc = PersistStringLocalized(d.Text);
    if (IsSuccess(rc) && comment) rc = PersistStringLocalized(d.Comment);
    if (IsSuccess(rc)) rc = cmd.Exec(ExecFinalize);
    if (!IsSuccess(rc)) break;
  }
  return rc;
}

int MvDbHistoryLogger::PersistEventDetails(const char* cls, unsigned eventId,
                                           const std::vector<DetailDefinition>& list) {
  // The offsets in the two texts mirror the order in which PersistDetails stores the strings; a
  // further string there would shift all of them.
  return PersistDetails(
      "INSERT INTO EventDetails (EventClass, EventId, NameId, TextId) VALUES (?, ?," MV_LATEST
      " - 1, " MV_LATEST ")",
      "INSERT INTO EventDetails (EventClass, EventId, NameId, TextId, CommentId) VALUES (?, "
      "?," MV_LATEST " - 2, " MV_LATEST " - 1, " MV_LATEST ")",
      cls, &eventId, list);
}

int MvDbHistoryLogger::PersistEventClassDetails(const char* cls,
                                                const std::vector<DetailDefinition>& list) {
  return PersistDetails(
      "INSERT INTO EventClassDetails (EventClass, NameId, TextId) VALUES (?, " MV_LATEST
      " - 1, " MV_LATEST ")",
      "INSERT INTO EventClassDetails (EventClass, NameId, TextId, CommentId) VALUES (?, " MV_LATEST
      " - 2, " MV_LATEST " - 1, " MV_LATEST ")",
      cls, nullptr, list);
}

int MvDbHistoryLogger::PersistEventClassProperties(const char* cls,
                                                   const std::vector<PropertyType>& list) {
  // The table has no unique key: the properties of a class replace those stored before, so a
  // class stored again does not collect copies.
  SQLiteCommand* s;
  // Runs for an empty list as well and would then just clear the class's properties;
  // PersistVolatileDisplayTexts calls this only when there are some.
  int rc = Statement(m_deleteClassProperties,
                     "DELETE FROM [EventClassProperties] WHERE EventClass = ?", s);
  if (IsSuccess(rc)) {
    s->Bind(1, cls);
    rc = s->Exec(ExecReset);
  }
  // A failed delete ends the loop before its first insert, and its code is what the caller gets.
  for (const PropertyType& p : list) {
    if (!IsSuccess(rc)) break;
    rc = Statement(m_insertClassProperty,
                   "INSERT OR REPLACE INTO [EventClassProperties] ([EventClass], [Name], "
                   "[Value], [Comment]) VALUES (?, ?, ?, ?)",
                   s);
    if (!IsSuccess(rc)) break;
    s->Bind(1, cls);
    s->Bind(2, p.Name.c_str());
    s->Bind(3, p.Value.c_str());
    s->Bind(4, p.Comment.c_str());
    rc = s->Exec(ExecReset);
  }
  return rc;
}

// ---- lookups ------------------------------------------------------------------------------

int32_t MvDbHistoryLogger::SelectLocalized(SQLiteCommand*& slot, std::mutex& lock, const char* sql,
                                           const char* cls, const unsigned* eventId, unsigned lcid,
                                           std::string& text) {
  if (cls == nullptr) return kEFail;
  // The connection guard comes first and the statement's mutex second, in this and the other
  // cached lookups; keep that order. The mutex covers everything from binding to reset, because
  // the prepared statement is shared and a second thread would otherwise replace the parameters or
  // move the cursor in between.
  ConnectionGuard guard(this);
  std::lock_guard<std::mutex> g(lock);
  SQLiteCommand* s;
  int rc = Statement(slot, sql, s);
  if (!IsSuccess(rc)) return kEFail;
  // The running index fits both query shapes: class, LCID, primary language as 1 to 3, or class,
  // event id, LCID, primary language as 1 to 4.
  int p = 1;
  s->Bind(p++, cls);
  if (eventId != nullptr) s->Bind(p++, static_cast<uint32_t>(*eventId));
  s->Bind(p++, static_cast<uint32_t>(lcid));
  // The low ten bits of an LCID are its primary language. For 2057 (0x809) that is 9, so a text
  // stored under 2057 ranks 0, one under 9 ranks 1, one under 1033 (0x409) ranks 2 and a German
  // one under 1031 (0x407) ranks 6.
  s->Bind(p, static_cast<uint32_t>(lcid & 0x3FF));
  rc = s->Exec(ExecStep);
  // A row without any translation gives an empty string, while no row leaves the text untouched.
  if (rc == SQLITE_ROW) text = Column(*s, 0);
  s->Reset();
  return IsSuccess(rc) ? 0 : kEFail;
}

// Appends to the list and reports no error: for a null class or a statement that can't be
// prepared, the list stays as it was.
void MvDbHistoryLogger::SelectDetails(SQLiteCommand*& slot, std::mutex& lock, const char* sql,
                                      const char* cls, const unsigned* eventId, unsigned lcid,
                                      std::vector<Detail>& list) {
  if (cls == nullptr) return;
  ConnectionGuard guard(this);
  std::lock_guard<std::mutex> g(lock);
  SQLiteCommand* s;
  if (!IsSuccess(Statement(slot, sql, s))) return;
  int p = 1;
  s->Bind(p++, cls);
  if (eventId != nullptr) s->Bind(p++, static_cast<uint32_t>(*eventId));
  s->Bind(p++, static_cast<uint32_t>(lcid));
  s->Bind(p, static_cast<uint32_t>(lcid & 0x3FF));
  // Anything but a row ends the loop, an error included; the rows read until then are kept.
  while (s->Exec(ExecStep) == SQLITE_ROW)
    list.push_back({Column(*s, 0), Column(*s, 1), Column(*s, 2)});
  s->Reset();
}

// Each lookup has its own statement slot and mutex, so a query for a class name does not wait on
// the mutex of one for an event text.
int32_t MvDbHistoryLogger::GetEventClassName(const char* cls, unsigned lcid, std::string& name) {
  return SelectLocalized(m_selectClassName, m_classNameLock, kSelectClassName, cls, nullptr, lcid,
                         name);
}

int32_t MvDbHistoryLogger::GetEventText(const char* cls, unsigned eventId, unsigned lcid,
                                        std::string& text) {
  return SelectLocalized(m_selectEventText, m_eventTextLock, kSelectEventText, cls, &eventId, lcid,
                         text);
}

int32_t MvDbHistoryLogger::GetCauseRemedy(const char* cls, unsigned eventId, unsigned lcid,
                                          std::vector<CauseRemedy>& list) {
  // A null class and a failed statement also return 0, so callers judge by the list whether
  // something was found.
  if (cls == nullptr) return 0;
  ConnectionGuard guard(this);
  std::lock_guard<std::mutex> g(m_causeRemedyLock);
  SQLiteCommand* s;
  if (!IsSuccess(Statement(m_selectCauseRemedy, kSelectCauseRemedy, s))) return 0;
  s->Bind(1, cls);
  s->Bind(2, static_cast<uint32_t>(eventId));
  s->Bind(3, static_cast<uint32_t>(lcid));
  s->Bind(4, static_cast<uint32_t>(lcid & 0x3FF));
  while (s->Exec(ExecStep) == SQLITE_ROW)
    list.push_back({Column(*s, 0), Column(*s, 1), Column(*s, 2)});
  s->Reset();
  return 0;
}

// Returns 0 in every case, since SelectDetails passes no error on; an unchanged list means no
// details were read.
int32_t MvDbHistoryLogger::GetEventClassDetails(const char* cls, unsigned lcid,
                                                std::vector<Detail>& list) {
  SelectDetails(m_selectClassDetails, m_classDetailsLock, kSelectClassDetails, cls, nullptr, lcid,
                list);
  return 0;
}

int32_t MvDbHistoryLogger::GetEventDetails(const char* cls, unsigned eventId, unsigned lcid,
                                           std::vector<Detail>& list) {
  SelectDetails(m_selectEventDetails, m_eventDetailsLock, kSelectEventDetails, cls, &eventId, lcid,
                list);
  return 0;
}

// Properties have no language, so the values come back as stored, with NULL columns as empty
// strings. An empty list stands for a null class, a failed statement and a class without
// properties alike.
std::vector<MvDbHistoryLogger::PropertyType> MvDbHistoryLogger::GetClassProperties(
    const char* cls) {
  std::vector<PropertyType> list;
  if (cls == nullptr) return list;
  ConnectionGuard guard(this);
  std::lock_guard<std::mutex> g(m_classPropertiesLock);
  SQLiteCommand* s;
  if (!IsSuccess(Statement(m_selectClassProperties,
                           "SELECT Name, Value, Comment FROM EventClassProperties WHERE "
                           "EventClass = ?1",
                           s)))
    return list;
  s->Bind(1, cls);
  while (s->Exec(ExecStep) == SQLITE_ROW)
    list.push_back({Column(*s, 0), Column(*s, 1), Column(*s, 2)});
  s->Reset();
  return list;
}

// An empty result can mean a missing property, an empty value, a null argument or a failed
// statement; the caller can't tell them apart.
std::string MvDbHistoryLogger::GetClassPropertyValue(const char* cls, const char* name) {
  std::string value;
  if (cls == nullptr || name == nullptr) return value;
  ConnectionGuard guard(this);
  std::lock_guard<std::mutex> g(m_classPropertyValueLock);
  SQLiteCommand* s;
  if (!IsSuccess(Statement(m_selectClassPropertyValue,
                           "SELECT Value FROM EventClassProperties WHERE EventClass = ?1 And "
                           "Name = ?2",
                           s)))
    return value;
  s->Bind(1, cls);
  s->Bind(2, name);
  if (s->Exec(ExecStep) == SQLITE_ROW) value = Column(*s, 0);
  s->Reset();
  return value;
}

// ---- a stored class as event-source XML ---------------------------------------------------

bool MvDbHistoryLogger::SerializeEventClass(const char* cls,
                                            MvEventLoggerCommon::IXmlWriter* writer) {
  if (cls == nullptr) return false;
  ConnectionGuard guard(this);
  // Uses a command of its own instead of the cached statements, so no statement mutex is taken. It
  // is prepared anew for each section, which means that one result must be read to its end before
  // the next query starts.
  SQLiteCommand cmd(m_connection.get());
  std::string out;
  if (cmd.Prepare("SELECT LcId, Text FROM Translations INNER JOIN StringLocalized_Translations "
                  "ON Translations.Id = StringLocalized_Translations.TranslationId INNER JOIN "
                  "EventClassNames ON StringLocalized_Translations.StringLocalizedId = "
                  "EventClassNames.StringLocalizedId WHERE EventClassNames.EventClass = ?1") != 0)
    return false;
  cmd.Bind(1, cls);
  while (cmd.Exec(ExecStep) == SQLITE_ROW) {
    // The head of the document is written with the first name row, so an empty buffer after the
    // loop means that the class has no stored name. The function then returns false without having
    // touched the writer.
    if (out.empty()) {
      out = "<Source><GUID>";
      AppendEscaped(out, cls);
      out += "</GUID>";
    }
    AppendLocalized(out, "Name", cmd, 0, 1, " =");
  }
  if (out.empty()) return false;

  // Event texts grouped by event id, then by LCID (a NULL LCID as 0).
  std::map<uint32_t, std::map<uint32_t, std::string>> events;
  // The texts are collected first because the loop over the events needs the same command for
  // causes and details. The maps also sort the output by event id and LCID. A text without
  // language and one with LCID 0 share a slot, and the one read last stays.
  if (cmd.Prepare("SELECT EventId, LcId, Text FROM Translations INNER JOIN "
                  "StringLocalized_Translations ON Translations.Id = "
                  "StringLocalized_Translations.TranslationId INNER JOIN EventTexts ON "
                  "StringLocalized_Translations.StringLocalizedId = EventTexts.StringLocalizedId "
                  "WHERE EventTexts.EventClass = ?1") == 0) {
    cmd.Bind(1, cls);
    while (cmd.Exec(ExecStep) == SQLITE_ROW) {
      uint32_t id = 0, lcid = 0;
      cmd.Get(0, id);
      if (!cmd.IsNull(1)) cmd.Get(1, lcid);
      events[id][lcid] = Column(cmd, 2);
    }
  }
  for (const auto& [id, texts] : events) {
    out += "<Event><Id>" + std::to_string(id) + "</Id>";
    for (const auto& [lcid, text] : texts) {
      out += "<Message LcId=\"" + std::to_string(lcid) + "\">";
      AppendEscaped(out, text.c_str());
      out += "</Message>";
    }
    // One join fetches the translations of both strings, one per row, and the CASE tells which of
    // the two a row belongs to. The left joins keep an entry that has neither cause nor remedy; it
    // appears as an element with its index and no children.
    if (cmd.Prepare("SELECT Idx, Case WHEN CauseRemedy.CauseId = "
                    "StringLocalized_Translations.StringLocalizedId THEN 'Cause' WHEN "
                    "CauseRemedy.RemedyId = StringLocalized_Translations.StringLocalizedId THEN "
                    "'Remedy' ELSE 'NULL' END, LcId, Text FROM CauseRemedy LEFT JOIN "
                    "StringLocalized_Translations ON CauseRemedy.CauseId = "
                    "StringLocalized_Translations.StringLocalizedId OR CauseRemedy.RemedyId = "
                    "StringLocalized_Translations.StringLocalizedId LEFT JOIN Translations ON "
                    "Translations.Id = StringLocalized_Translations.TranslationId WHERE "
                    "CauseRemedy.EventClass=?1 AND CauseRemedy.EventId=?2") == 0) {
      cmd.Bind(1, cls);
      cmd.Bind(2, id);
      std::string previous;
      bool open = false;
      while (cmd.Exec(ExecStep) == SQLITE_ROW) {
        std::string idx = Column(cmd, 0);
        // The open flag is needed besides the comparison because an index may be an empty string,
        // equal to the initial value of previous; without it the first element would not be
        // opened.
        if (idx != previous || !open) {
          if (open) out += "</CauseRemedy>";
          out += "<CauseRemedy Idx=\"";
          AppendEscaped(out, idx.c_str());
          out += "\">";
          open = true;
          previous = idx;
        }
        std::string kind = Column(cmd, 1);
        if (kind != "NULL") AppendLocalized(out, kind.c_str(), cmd, 2, 3);
      }
      if (open) out += "</CauseRemedy>";
    }
    // AppendDetails reads the columns by position, so id, LCID, text and kind must stay in this
    // order, here and in the class query below.
    const char* detailsSql =
        "SELECT EventDetails.Id, Translations.LcId, Translations.Text, Case WHEN "
        "EventDetails.NameId = StringLocalized_Translations.StringLocalizedId THEN 'Name' WHEN "
        "EventDetails.TextId = StringLocalized_Translations.StringLocalizedId THEN 'Text' WHEN "
        "EventDetails.CommentId = StringLocalized_Translations.StringLocalizedId THEN 'Comment' "
        "ELSE 'NULL' END FROM EventDetails LEFT JOIN StringLocalized_Translations ON "
        "EventDetails.NameId = StringLocalized_Translations.StringLocalizedId OR "
        "EventDetails.TextId = StringLocalized_Translations.StringLocalizedId OR "
        "EventDetails.CommentId = StringLocalized_Translations.StringLocalizedId LEFT JOIN "
        "Translations ON Translations.Id = StringLocalized_Translations.TranslationId WHERE "
        "EventDetails.EventClass=?1 AND EventDetails.EventId=?2";
    // If a section can't be prepared it is left out, and the document is still completed and
    // reported as written.
    if (cmd.Prepare(detailsSql) == 0) {
      cmd.Bind(1, cls);
      cmd.Bind(2, id);
      AppendDetails(out, cmd);
    }
    out += "</Event>";
  }

  // Details of the class itself stand beside the events, directly under <Source>, and not inside
  // one of them.
  if (cmd.Prepare(
          "SELECT EventClassDetails.Id, Translations.LcId, Translations.Text, Case WHEN "
          "EventClassDetails.NameId = StringLocalized_Translations.StringLocalizedId THEN 'Name' "
          "WHEN EventClassDetails.TextId = StringLocalized_Translations.StringLocalizedId THEN "
          "'Text' WHEN EventClassDetails.CommentId = "
          "StringLocalized_Translations.StringLocalizedId THEN 'Comment' ELSE 'NULL' END FROM "
          "EventClassDetails LEFT JOIN StringLocalized_Translations ON EventClassDetails.NameId "
          "= StringLocalized_Translations.StringLocalizedId OR EventClassDetails.TextId = "
          "StringLocalized_Translations.StringLocalizedId OR EventClassDetails.CommentId = "
          "StringLocalized_Translations.StringLocalizedId LEFT JOIN Translations ON "
          "Translations.Id = StringLocalized_Translations.TranslationId WHERE "
          "EventClassDetails.EventClass=?1") == 0) {
    cmd.Bind(1, cls);
    AppendDetails(out, cmd);
  }

  // SQLite compares table names without regard to case, so the different spelling still names the
  // table used elsewhere.
  if (cmd.Prepare("SELECT Name, Value, Comment FROM EventCLassProperties WHERE EventClass = ?1") ==
      0) {
    cmd.Bind(1, cls);
    static const char* const names[] = {"Name", "Value", "Comment"};
    while (cmd.Exec(ExecStep) == SQLITE_ROW) {
      out += "<Property>";
      for (int c = 0; c < 3; ++c) {
        // A NULL column gets no element, whereas an empty string gives an empty one, so the two
        // remain distinguishable in the XML.
        if (cmd.IsNull(c)) continue;
        out += std::string("<") + names[c] + ">";
        AppendEscaped(out, cmd.GetString(c));
        out += std::string("</") + names[c] + ">";
      }
      out += "</Property>";
    }
  }
  cmd.Clear();
  out += "</Source>";
  // The document goes out in a single call once it is complete. Without a writer the result still
  // tells whether the class has stored names.
  if (writer != nullptr) writer->Write(out.data(), out.size());
  return true;
}

}  // namespace MvEventLoggerUm
