/*
 * Writes an expression tree as text in one recursive walk that appends to a single string. Render
 * chooses by node kind and passes function calls and extended operators to their own helpers,
 * which call back into it for their operands. Since grouping is not written, a tree for (a + b) *
 * c reads "a + b * c", so the text shows a tree but cannot stand in for it.
 */
#include "engine/expr/exp_render.h"

#include "platform/strings.h"

namespace vizara {

namespace {

const char* ExtractPartName(uint8_t code) {
  static const char* const kParts[] = {"YEAR",      "MONTH",     "WEEK", "DAY",    "DAYOFWEEK",
                                       "DAYOFYEAR", "HOUR",      "MINUTE", "SECOND", "MSECOND"};
  // The table follows the order of the extract codes, so the two must change together:
  // kCodeExtractHour is 57, less 51 gives index 6, "HOUR". The index is not checked here;
  // RenderFunction calls this only for codes in that range.
  return kParts[code - kCodeExtractYear];
}

void Render(const TExpToken* t, std::string& out);

void RenderFunction(const TExpToken& t, std::string& out) {
  out += t.Text;
  out += '(';
  if (t.Code == kCodeLTrim || t.Code == kCodeRTrim || t.Code == kCodeAllTrim) {
    // The trimming side is held in the code alone, not in an argument, so its keyword has to be
    // derived here.
    out += t.Code == kCodeLTrim ? "LEADING" : (t.Code == kCodeRTrim ? "TRAILING" : "BOTH");
    out += ' ';
    Render(t.GetArgument(0), out);
    out += ',';
    Render(t.GetArgument(1), out);
  } else if (t.Code == kCodeCast) {
    Render(t.GetArgument(0), out);
    out += ',';
    // The target type lives in the CAST node's own fields. The size is clamped before it is
    // narrowed to 16 bits; a plain cast would turn 70000 into 4464.
    out += FieldTypeToSQLType(t.DataType, t.SubType,
                              static_cast<uint16_t>(t.DataSize < 0 ? 0 : (t.DataSize > 65535 ? 65535 : t.DataSize)),
                              t.Scale);
  } else if (t.Code >= kCodeExtractYear && t.Code <= kCodeExtractMSecond) {
    out += ExtractPartName(t.Code);
    out += ',';
    Render(t.GetArgument(0), out);
  } else {
    for (std::size_t i = 0; i < t.ArgumentCount(); ++i) {
      if (i > 0) out += ',';
      Render(t.GetArgument(i), out);
    }
  }
  out += ')';
}

void RenderExtended(const TExpToken& t, std::string& out) {
  Render(t.GetArgument(0), out);
  out += ' ';
  out += t.Text;
  switch (t.Code) {
    case kCodeInList:
    case kCodeNotInList:
      out += " (";
      // Argument 0 is the tested value, already written in front of the operator, so the list
      // starts at 1.
      for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
        if (i > 1) out += " , ";
        Render(t.GetArgument(i), out);
      }
      out += ')';
      return;
    case kCodeInSelect:
    case kCodeNotInSelect:
      // The sub-query keeps the text between its brackets; written without them it
      // would run on into what follows it.
      out += " (";
      Render(t.GetArgument(1), out);
      out += ')';
      return;
    case kCodeBetween:
    case kCodeNotBetween:
      for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
        // The first bound follows a blank and the next one AND, giving "x BETWEEN 1 AND 5".
        out += i == 1 ? " " : " AND ";
        Render(t.GetArgument(i), out);
      }
      return;
    default:
      for (std::size_t i = 1; i < t.ArgumentCount(); ++i) {
        out += ' ';
        Render(t.GetArgument(i), out);
      }
      return;
  }
}

void Render(const TExpToken* t, std::string& out) {
  // Absent operands write nothing, which also covers GetArgument past the end of the list.
  if (t == nullptr) return;
  switch (t->Kind) {
    case kKindUnary:
      out += t->Text;
      if (t->Code == kCodeNot) {
        out += ' ';
        Render(t->Left.get(), out);
      }
      return;
    case kKindBinary:
    case kKindCompare:
      Render(t->Left.get(), out);
      out += ' ';
      out += t->Text;
      out += ' ';
      Render(t->Right.get(), out);
      return;
    case kKindExtendedBinary:
      RenderExtended(*t, out);
      return;
    case kKindFunction:
      RenderFunction(*t, out);
      return;
    default:
      out += t->Text;
      return;
  }
}

}  // namespace

std::string ExpressionToText(const TExpToken* tree) {
  std::string text;
  Render(tree, text);
  return text;
}

}  // namespace vizara
