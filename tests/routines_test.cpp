// The eleven routines, linked from the same objects as the program. The
// program's own main is set aside at link time (--wrap=main), so this file's
// __wrap_main runs the tests instead.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "velm.h"

namespace {

// Each of the three strings has 30 characters, so with its NUL it exactly fills a Str_30.
constexpr const char *Some_String = "VELMORAIN PROGRAM, SOME STRING";
constexpr const char *First_String = "VELMORAIN PROGRAM, 1'ST STRING";
constexpr const char *Second_String = "VELMORAIN PROGRAM, 2'ND STRING";

// Each test starts from the program's start state plus the driver's set-up of
// the two records.
class Routines : public ::testing::Test {
protected:
  // The records live in the fixture instead of on the heap, so the global pointers set to them
  // hold only for the running test, and SetUp must point them anew for each one.
  Rec_Type Record{};
  Rec_Type Next_Record{};

  // The routines talk to each other through globals, which outlast a test when several run in one
  // process. Resetting them here keeps the results independent of test order.
  void SetUp() override {
    Int_Glob = 0;
    Bool_Glob = false;
    Ch_1_Glob = '\0';
    Ch_2_Glob = '\0';
    std::memset(Arr_1_Glob, 0, sizeof Arr_1_Glob);
    // The driver's starting value of 10 in Arr_2_Glob[8][7] is left out, so that element directly
    // counts the calls of Proc_8.
    std::memset(Arr_2_Glob, 0, sizeof Arr_2_Glob);
    Ptr_Glob = &Record;
    Next_Ptr_Glob = &Next_Record;
    Record.Ptr_Comp = &Next_Record;
    Record.Discr = Ident_1;
    Record.variant.var_1.Enum_Comp = Ident_3;
    Record.variant.var_1.Int_Comp = 40;
    std::strcpy(Record.variant.var_1.Str_Comp, Some_String);
  }
};

TEST(Declarations, PlatformTypesHoldTheirRanges) {
  EXPECT_EQ(CHAR_MIN, 0) << "plain char must be unsigned";
  // A signed 8-bit char would give -56 here.
  EXPECT_EQ(static_cast<int>(static_cast<char>(200)), 200);
  EXPECT_EQ(sizeof(Str_30), 31u);
  EXPECT_EQ(sizeof(Arr_2_Glob), 50u * 50u * sizeof(int));
  EXPECT_EQ(static_cast<int>(Ident_5), 4);
  EXPECT_TRUE(std::is_unsigned_v<Capital_Letter>);
  // The final report prints Boolean values with %d, so they must promote to exactly 1 and 0.
  EXPECT_EQ(true + 0, 1);
  EXPECT_EQ(false + 0, 0);
#if defined(__arm__) && !defined(__linux__)
  // Bare-metal ARM, the reference target among them, keeps each enumeration
  // value in one unsigned byte.
  EXPECT_EQ(sizeof(Enumeration), 1u);
  EXPECT_TRUE(std::is_unsigned_v<std::underlying_type_t<Enumeration>>);
  EXPECT_EQ(sizeof(Rec_Pointer), 4u);
#endif
}

TEST(Declarations, GlobalsAreZeroAtStart) {
  // Runs before any other test changes them only when run on its own, which
  // is how CTest runs each test.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1)
    GTEST_SKIP() << "meaningful only in a fresh process";
  // The driver, which would allocate the two records, is not run here, so both pointers still have
  // their static zero value.
  EXPECT_EQ(Ptr_Glob, Null);
  EXPECT_EQ(Next_Ptr_Glob, Null);
  EXPECT_EQ(Int_Glob, 0);
  EXPECT_EQ(Bool_Glob, false);
  EXPECT_EQ(Reg, false);
  EXPECT_EQ(Ch_1_Glob, '\0');
  EXPECT_EQ(Ch_2_Glob, '\0');
  for (int Value : Arr_1_Glob)
    EXPECT_EQ(Value, 0);
  // The assertion stops at the first nonzero element rather than reporting up to 2500 of them.
  for (const auto &Row : Arr_2_Glob)
    for (int Value : Row)
      ASSERT_EQ(Value, 0);
}

TEST_F(Routines, StructassignCopiesTheWholeRecord) {
  Rec_Type Copy;
  // The fill pattern differs from the record's contents, so a member that the assignment missed
  // would show.
  std::memset(&Copy, 0x5a, sizeof Copy);
  structassign(Copy, Record);
  EXPECT_EQ(Copy.Ptr_Comp, &Next_Record);
  EXPECT_EQ(Copy.Discr, Ident_1);
  EXPECT_EQ(Copy.variant.var_1.Enum_Comp, Ident_3);
  EXPECT_EQ(Copy.variant.var_1.Int_Comp, 40);
  EXPECT_STREQ(Copy.variant.var_1.Str_Comp, Some_String);
  // Copying a union copies its whole object representation, so even bytes that var_1 does not name
  // must match. Padding between the record's outer members lies outside this comparison.
  EXPECT_EQ(std::memcmp(&Copy.variant, &Record.variant, sizeof Copy.variant), 0);
}

// One row of Proc_6's table: the argument, the Int_Glob it runs under and the value it must store.
struct Proc_6_Case {
  Enumeration Value;
  int Int_Glob_Value;
  Enumeration Stored;
};

// Deriving from Routines gives each row a fresh SetUp before the test body puts in the row's
// Int_Glob.
class Proc_6_Table : public Routines, public ::testing::WithParamInterface<Proc_6_Case> {};

TEST_P(Proc_6_Table, StoresItsTableValue) {
  const Proc_6_Case Case = GetParam();
  Int_Glob = Case.Int_Glob_Value;
  // No row expects Ident_5, so a call that stored nothing would fail.
  Enumeration Result = Ident_5;
  Proc_6(Case.Value, &Result);
  EXPECT_EQ(Result, Case.Stored);
}

// Ident_2 appears twice, with 100 and 101, to pin both sides of the Int_Glob > 100 test.
INSTANTIATE_TEST_SUITE_P(AllValues, Proc_6_Table,
                         ::testing::Values(Proc_6_Case{Ident_1, 0, Ident_1},
                                           Proc_6_Case{Ident_2, 100, Ident_4},
                                           Proc_6_Case{Ident_2, 101, Ident_1},
                                           Proc_6_Case{Ident_3, 0, Ident_2},
                                           Proc_6_Case{Ident_4, 0, Ident_4},
                                           Proc_6_Case{Ident_5, 0, Ident_3}),
                         [](const ::testing::TestParamInfo<Proc_6_Case> &Info) {
                           // Enumerators count from 0 but their names from 1, hence the added 1.
                           // The Int_Glob part keeps the two Ident_2 names apart, as test names
                           // within a suite must be unique; the first of them ends in
                           // Ident_2_Int_Glob_100.
                           return "Ident_" + std::to_string(Info.param.Value + 1) + "_Int_Glob_" +
                                  std::to_string(Info.param.Int_Glob_Value);
                         });

TEST_F(Routines, Func_3IsTrueForIdent_3Only) {
  for (Enumeration Value : {Ident_1, Ident_2, Ident_3, Ident_4, Ident_5})
    EXPECT_EQ(Func_3(Value), Value == Ident_3 ? true : false) << "value " << Value;
}

TEST_F(Routines, Func_1SetsCh_1_GlobOnAMatchOnly) {
  // A character that neither call passes, so the mismatch can be seen to leave the global alone.
  Ch_1_Glob = 'Z';
  EXPECT_EQ(Func_1('A', 'C'), Ident_1);
  EXPECT_EQ(Ch_1_Glob, 'Z');
  EXPECT_EQ(Func_1('A', 'A'), Ident_2);
  EXPECT_EQ(Ch_1_Glob, 'A');
  // Characters compare as unsigned bytes.
  EXPECT_EQ(Func_1(200, 200), Ident_2);
  EXPECT_EQ(static_cast<unsigned char>(Ch_1_Glob), 200);
}

TEST_F(Routines, Func_2ComparesTheStrings) {
  struct Case {
    const char *First, *Second;
    Boolean Result;
    int Int_Glob_After;
  };
  // Int_Glob_After is 5, the value set before the call, wherever the result is false. On a true
  // result it is 10 when character 2 of the first string differs from character 3 of the second (3
  // + 7), and 9 when they match (2 + 7).
  const Case Cases[] = {
      {First_String, Second_String, false, 5},
      {Second_String, First_String, true, 10},
      // Equal strings: the first is not greater.
      {First_String, First_String, false, 5},
      // Character 2 of the first equals character 3 of the second: the loop
      // ends without advancing, and the comparison decides, from Int_Loc 2.
      {"ABXD", "ACCX", false, 5},
      {"ADXD", "ACCX", true, 9},
      {"ACCX", "ABXD", true, 10},
      // Bytes compare as unsigned characters.
      {"AB\xC8", "ABC", true, 10},
  };
  for (const Case &Each : Cases) {
    // Func_2 takes pointers to plain char, so the literals are copied into writable arrays.
    Str_30 First;
    Str_30 Second;
    std::strcpy(First, Each.First);
    std::strcpy(Second, Each.Second);
    Int_Glob = 5;
    EXPECT_EQ(Func_2(First, Second), Each.Result) << Each.First << " against " << Each.Second;
    EXPECT_EQ(Int_Glob, Each.Int_Glob_After) << Each.First << " against " << Each.Second;
  }
}

TEST_F(Routines, Proc_7AddsTwoAndItsOperands) {
  struct Case {
    One_Fifty First, Second, Stored;
  };
  // The operand pairs the benchmark itself produces: 2 and 3 from main, 10 and Int_Glob's 5 from
  // Proc_3, 6 and 10 from Proc_1.
  for (Case Each : {Case{2, 3, 7}, Case{10, 5, 17}, Case{6, 10, 18}}) {
    One_Fifty Result = 0;
    Proc_7(Each.First, Each.Second, &Result);
    EXPECT_EQ(Result, Each.Stored) << Each.First << ", " << Each.Second;
  }
}

TEST_F(Routines, Proc_8ChangesExactlySevenElements) {
  // The six elements that every call sets to the same value.
  struct Element {
    // A reference, so the table built before the first call reads the arrays as they stand after
    // each one.
    const int &Value;
    int Expected;
  };
  const Element Stable[] = {{Arr_1_Glob[8], 7},     {Arr_1_Glob[9], 7},     {Arr_1_Glob[38], 8},
                            {Arr_2_Glob[8][8], 8},  {Arr_2_Glob[8][9], 8},  {Arr_2_Glob[28][8], 7}};

  Proc_8(Arr_1_Glob, Arr_2_Glob, 3, 7);
  // SetUp zeroed both arrays and Proc_8 stores no zero with these arguments, so the nonzero
  // elements are exactly those it changed.
  int Changed = 0;
  for (int Value : Arr_1_Glob)
    Changed += Value != 0;
  for (const auto &Row : Arr_2_Glob)
    for (int Value : Row)
      Changed += Value != 0;
  EXPECT_EQ(Changed, 7);
  EXPECT_EQ(Arr_2_Glob[8][7], 1);
  EXPECT_EQ(Int_Glob, 5);
  for (const Element &Each : Stable)
    EXPECT_EQ(Each.Value, Each.Expected) << "element " << &Each - Stable << " after one call";

  // A second call tells assignment from addition: the six stable elements repeat their values
  // while Arr_2_Glob[8][7] goes on to 2.
  Proc_8(Arr_1_Glob, Arr_2_Glob, 3, 7);
  EXPECT_EQ(Arr_2_Glob[8][7], 2);
  for (const Element &Each : Stable)
    EXPECT_EQ(Each.Value, Each.Expected) << "element " << &Each - Stable << " after two calls";
}

TEST_F(Routines, Proc_2AdjustsOnlyWhenCh_1_GlobIsA) {
  // The driver also reaches Proc_2 with 1 and Int_Glob 5: 1 + 10 - 1 - 5 gives 5.
  One_Fifty Value = 1;
  Int_Glob = 5;
  Ch_1_Glob = 'A';
  Proc_2(&Value);
  EXPECT_EQ(Value, 5);

  // Any other character: one pass, nothing stored.
  Value = 1;
  Ch_1_Glob = 'B';
  Proc_2(&Value);
  EXPECT_EQ(Value, 1);
}

TEST_F(Routines, Proc_4OrsTheTestIntoBool_Glob) {
  struct Case {
    char Ch_1;
    Boolean Before, After;
  };
  // All four combinations, which show that Proc_4 can set Bool_Glob but never clears it.
  for (Case Each : {Case{'A', false, true}, Case{'A', true, true}, Case{'B', false, false},
                    Case{'B', true, true}}) {
    Ch_1_Glob = Each.Ch_1;
    Bool_Glob = Each.Before;
    // Cleared for each row, so that the 'B' expected below comes from this call and not from the
    // row before.
    Ch_2_Glob = '\0';
    Proc_4();
    EXPECT_EQ(Bool_Glob, Each.After) << Each.Ch_1 << " with " << Each.Before;
    EXPECT_EQ(Ch_2_Glob, 'B');
  }
}

TEST_F(Routines, Proc_5SetsCh_1_GlobAndClearsBool_Glob) {
  Bool_Glob = true;
  Proc_5();
  EXPECT_EQ(Ch_1_Glob, 'A');
  EXPECT_EQ(Bool_Glob, false);
}

TEST_F(Routines, Proc_3LinksThroughPtr_GlobAndUpdatesItsInt_Comp) {
  // Starts null so that the stored link is seen to come from Proc_3, which reads it from
  // Ptr_Glob's record.
  Rec_Pointer Link = Null;
  Int_Glob = 5;
  Proc_3(&Link);
  EXPECT_EQ(Link, &Next_Record);
  // Proc_7 stores 10 + 2 + Int_Glob, here 17, over the 40 from SetUp.
  EXPECT_EQ(Record.variant.var_1.Int_Comp, 17);
}

// Proc_1 first copies Ptr_Glob's record over the next one, so nothing a run leaves there carries
// into the following run. In Record only Int_Comp changes, and each run sets it again: first to 5,
// then through Proc_3 to 17.
TEST_F(Routines, Proc_1GivesTheSameEffectsOnEveryRun) {
  Int_Glob = 5;
  for (int Run = 1; Run <= 3; ++Run) {
    Proc_1(Ptr_Glob);
    EXPECT_EQ(Record.Ptr_Comp, &Next_Record) << "run " << Run;
    EXPECT_EQ(Record.Discr, Ident_1);
    EXPECT_EQ(Record.variant.var_1.Enum_Comp, Ident_3);
    EXPECT_EQ(Record.variant.var_1.Int_Comp, 17);
    EXPECT_STREQ(Record.variant.var_1.Str_Comp, Some_String);
    // The next record ends up linked to itself, because it receives Ptr_Glob's own link.
    EXPECT_EQ(Next_Record.Ptr_Comp, &Next_Record);
    EXPECT_EQ(Next_Record.Discr, Ident_1);
    // Proc_6 maps the copied Ident_3 to Ident_2.
    EXPECT_EQ(Next_Record.variant.var_1.Enum_Comp, Ident_2);
    // The branch for Ident_1 sets 6, and Proc_7 then makes it 6 + 2 + 10.
    EXPECT_EQ(Next_Record.variant.var_1.Int_Comp, 18);
    EXPECT_STREQ(Next_Record.variant.var_1.Str_Comp, Some_String);
  }
}

TEST_F(Routines, Proc_1WithInt_GlobZero) {
  Int_Glob = 0;
  Proc_1(Ptr_Glob);
  // Only this field follows Int_Glob: 10 + 2 + 0. The next record's 18 comes from the constants 6
  // and 10 and stays the same.
  EXPECT_EQ(Record.variant.var_1.Int_Comp, 12);
  EXPECT_EQ(Next_Record.Ptr_Comp, &Next_Record);
  EXPECT_EQ(Next_Record.variant.var_1.Enum_Comp, Ident_2);
  EXPECT_EQ(Next_Record.variant.var_1.Int_Comp, 18);
}

TEST_F(Routines, Proc_1CopiesBackWhenTheDiscriminantIsNotIdent_1) {
  // Ptr_Glob's record carries another discriminant, so the copy made onto
  // Next_Record is not Ident_1 and the else branch copies it back.
  Record.Discr = Ident_2;
  Int_Glob = 5;
  Proc_1(Ptr_Glob);
  EXPECT_EQ(Next_Record.Discr, Ident_2);
  EXPECT_EQ(Record.Ptr_Comp, &Next_Record);
  // Proc_3 has put 17 here by then, but copying the next record back brings in the 5 that Proc_1
  // stored in both records before that call.
  EXPECT_EQ(Record.variant.var_1.Int_Comp, 5);
  EXPECT_EQ(std::memcmp(&Record, &Next_Record, sizeof Record), 0);
}

} // namespace

// C linkage keeps the name unmangled, as the linker's wrap option looks for exactly this symbol
// when it redirects calls of main.
extern "C" int __wrap_main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Nonzero if a test failed, which becomes the exit status of the process.
  return RUN_ALL_TESTS();
}
