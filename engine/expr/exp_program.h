// TExpressionProgram: a verified, prepared tree laid out once as a flat postfix program
// for the many records it is evaluated against. Its values live on a small stack of
// typed slots instead of in the tree's nodes, and the columns the caller can place are
// read in place from the record images. Whatever the program does not take itself is
// done by the tree walk's own steps: a node it does not cover (functions, columns the
// caller cannot place) is walked as a whole and its value read back from
// its token; an operator whose operands' types have no quick rule here writes them
// into their tokens and applies the walk's operator. So values, NULLs, types and
// errors are those of EvaluateExpression.
//
// After an evaluation only the root holds its value (the walk leaves one in every
// node). The program refers to the tree's tokens: it is made again when the tree
// changes, and it is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/expr/exp_evaluator.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/whole_steps.h"
#include "platform/locale.h"

namespace vizara {

class TLikeMatcher;

// Where a column's value lies: in the record image of one of the caller's sources,
// the field's null flag at Offset (zero: NULL) and Size bytes of value after it.
struct TColumnPlace {
  int32_t Source = 0;
  int32_t Offset = 0;
  int32_t Size = 0;
};

// The bytes of a source's current record image; none when the source has no row.
struct TRecordImage {
  const uint8_t* Data = nullptr;
  std::size_t Size = 0;
};

// Whether the program reads a column of the type in place when its field holds the
// value in this many bytes: a string of any size, a number, date, time or boolean in
// the size the evaluator reads (BLOBs, BCD and byte fields never).
bool ReadsInPlace(uint8_t type, int32_t size);

// The caller's records as the program reads their columns.
class IColumnImages {
 public:
  // Where the column lies, or false when it is read through the column callback. A
  // column is placed only where the callback would copy the field's bytes unchanged:
  // a string, or a number, date, time or boolean of the column's own type and size.
  virtual bool PlaceColumn(TExpToken& column, TColumnPlace& place) = 0;
  // The current image of a source. Without one (or one too short for the field) the
  // column is read through the callback, which says what such a column reads.
  virtual TRecordImage SourceImage(int32_t source) = 0;

 protected:
  ~IColumnImages() = default;
};

class TExpressionProgram {
 public:
  // images may be null: then every column is read through the callback.
  TExpressionProgram(TExpToken& tree, IColumnImages* images);

  // As EvaluateExpression(tree, record, owner, callback, locale); images gives the
  // records of the columns placed at construction.
  void Evaluate(IColumnImages* images, void* record, IExpressionOwner* owner,
                const TColumnCallback& callback, LocaleId locale);

  // Evaluate of a tree that is one placed column, done without the callback: the
  // column's bytes go straight into its token. False when the tree is more, or its
  // source has no image now: then Evaluate.
  bool ReadLoneColumn(IColumnImages* images) { return LoneColumn_ && CopyLoneColumn(images); }
  // Evaluate's ways that need no callback alone (a lone column, whole numbers read in
  // place), for a caller that makes its callback only when they do not serve: False
  // (the tree untouched) when the tree needs Evaluate.
  bool EvaluateInPlace(IColumnImages* images) {
    return ReadLoneColumn(images) || (WholesOnly_ && EvaluateWholes(images));
  }
  // For a caller that wants only a condition's answer, Evaluate's ways that take no
  // callback, when the tree is a comparison of whole numbers read in place or a placed
  // text column LIKE (or NOT LIKE) a text constant: truth is the condition's answer (as
  // SetBoolean would leave it in the root), and no token is written. False when the
  // tree needs Evaluate (or EvaluateInPlace).
  bool TestInPlace(IColumnImages* images, LocaleId locale, bool& truth) {
    switch (Test_) {
      case TTest::Wholes: {
        TWhole result;
        if (!RunWholes(images, result)) return false;
        truth = result.I != 0;
        return true;
      }
      case TTest::Like: return TestLike(images, locale, truth);
      default: return false;
    }
  }

  // Nodes the program evaluates itself, and nodes it hands to the walk as a whole.
  std::size_t OwnSteps() const;
  std::size_t WalkedNodes() const;

 private:
  enum class TOp : uint8_t {
    Constant,
    Column,
    Walk,
    Unary,
    Binary,
    Compare,
    AndOrTest,
    AndOrEnd,
    Like,
    Between,
    Extended,
    InSelect,
  };

  enum class TQuick : uint8_t { None, IntegerCompare, IntegerArithmetic };

  // The conditions TestInPlace answers.
  enum class TTest : uint8_t { None, Wholes, Like };

  struct TStep {
    TOp Op = TOp::Walk;
    // The operator's code (its low seven bits).
    uint8_t Code = 0;
    // Binary and Compare: whole numbers of these types take the short way.
    TQuick Quick = TQuick::None;
    uint8_t LeftType = 0;
    uint8_t RightType = 0;
    // The node's type as laid out (a constant's may change between runs).
    uint8_t NodeType = 0;
    TExpToken* Node = nullptr;
    TColumnPlace Place;
    // AndOrTest: the step after the matching AndOrEnd.
    std::size_t Jump = 0;
  };

  // One value: in the node's token, decoded into I or F (by its type), or a column's
  // bytes in a record image.
  struct TSlot {
    TExpToken* Node = nullptr;
    // A column read in place: its value bytes (Size of them, a text Length long).
    const uint8_t* Field = nullptr;
    union {
      int64_t I = 0;
      double F;
    };
    uint32_t Length = 0;
    int32_t Size = 0;
    uint8_t Type = 0;
    bool Null = false;
    // I or F holds the value as the token's type reads it (a NULL as zero).
    bool Decoded = false;
    // The node's token holds the value (else Materialize writes it there).
    bool InToken = false;
    // A truth, which goes into the token as SetBoolean writes it.
    bool Condition = false;
  };

  struct TImageCache {
    TRecordImage Image;
    bool Read = false;
  };

  void Compile(TExpToken& node, IColumnImages* images);
  bool CopyLoneColumn(IColumnImages* images);
  void Push(TOp op, TExpToken& node, int stackChange, TColumnPlace place = {});

  static void Reset(TSlot& slot, TExpToken& node);
  static void SetFromToken(TSlot& slot, TExpToken& token);
  static void SetNull(TSlot& slot, TExpToken& node);
  static void SetCondition(TSlot& slot, TExpToken& node, bool value);
  static void SetInteger(TSlot& slot, TExpToken& node, int64_t value);
  static void SetFloat(TSlot& slot, TExpToken& node, double value);
  static void Materialize(TSlot& slot);
  static bool ConditionOf(TSlot& slot);
  // The walk's evaluation of the node, read back from its token.
  [[gnu::noinline]] static void WalkInto(TSlot& slot, TExpToken& node, void* record,
                                         IExpressionOwner* owner, const TColumnCallback& callback,
                                         LocaleId locale);
  void ReadColumn(TSlot& slot, const TStep& step, IColumnImages* images, void* record,
                  IExpressionOwner* owner, const TColumnCallback& callback, LocaleId locale);
  static void Unary(TExpToken& node, TSlot& operand);
  static void Binary(const TStep& step, TExpToken& node, TSlot& left, TSlot& right,
                     LocaleId locale);
  // CompareOperator of two slots whose pair PairComparesQuickly.
  static bool PairComparesQuickly(const TSlot& left, const TSlot& right);
  static bool QuickCompare(uint8_t code, const TSlot& left, const TSlot& right);
  static bool QuickArithmetic(uint8_t code, TExpToken& node, TSlot& left, const TSlot& right);
  static void IntegerArithmetic(uint8_t code, TExpToken& node, TSlot& left, const TSlot& right);
  // The arithmetic of two whole numbers, neither NULL (division aside): false when the
  // result is NULL, else the value before the node's type cuts it.
  static bool WholeArithmetic(uint8_t code, bool large, int64_t a, int64_t b, int64_t& value);
  static bool WholeCompare(uint8_t code, int64_t a, int64_t b);
  bool TakesWholesOnly() const;
  // Evaluate of a program of whole numbers on bare values; false (nothing done) when
  // a value is not at hand in place or a constant's type changed: then the slots.
  bool EvaluateWholes(IColumnImages* images);
  // The run of such a program, the root's token untouched.
  bool RunWholes(IColumnImages* images, TWhole& result);
  bool QuickLike(TExpToken& node, TSlot& value, TSlot& pattern, LocaleId locale, bool& match);
  // The node's matcher for the pattern's text (made again when pattern, escape or
  // locale changed), and its answer for a text field of size bytes read in place.
  static const TLikeMatcher& LikeMatcherOf(TExpToken& node, const TExpToken& pattern,
                                           LocaleId locale);
  bool MatchesField(const TLikeMatcher& matcher, const uint8_t* field, std::size_t length,
                    std::size_t size);

  std::vector<TStep> Steps_;
  std::vector<TSlot> Stack_;
  std::vector<TImageCache> Images_;
  std::size_t Depth_ = 0;
  std::size_t MaxDepth_ = 0;
  std::size_t Walked_ = 0;
  bool LoneColumn_ = false;
  bool WholesOnly_ = false;
  TTest Test_ = TTest::None;
  bool TestLike(IColumnImages* images, LocaleId locale, bool& truth);
  TWholeSteps Wholes_;
  // Per source, the image the whole numbers are read from on a run.
  std::vector<const uint8_t*> WholeImages_;
  // The sources whose images they read, each with the bytes it must hold.
  struct TWholeSource {
    int32_t Source = 0;
    std::size_t Need = 0;
  };
  std::vector<TWholeSource> WholeSources_;
  // Makes Wholes_ from the steps, once.
  void LayOutWholes();
  // A text that fills its field has no terminator there; LIKE reads a copy.
  std::string Scratch_;
};

}  // namespace vizara
