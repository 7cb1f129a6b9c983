// velm_1: the globals, the driver (main) and Proc_1 to Proc_5.
#include "velm.h"

#include <ctype.h>
#include <stdint.h>

// An empty marker on the driver's work variables; nothing depends on it.
#define REG

// Two seconds of processor time: the shortest interval worth a rating.
#define Too_Small_Time (2 * HZ)

// The report's Arr_2_Glob[8][7] ends at 10 + the count, which must fit an int.
inline constexpr int Max_Number_Of_Runs = INT_MAX - 10;

Rec_Pointer Ptr_Glob;
Rec_Pointer Next_Ptr_Glob;
int Int_Glob;
Boolean Bool_Glob;
char Ch_1_Glob;
char Ch_2_Glob;
int Arr_1_Glob[50];
int Arr_2_Glob[50][50];
Boolean Reg = false;
int Begin_Time;
int End_Time;
int User_Time;
float Microseconds;
float Velmorains_Per_Second;

// Reads one decimal integer as "%d" does: white space skipped, one sign and
// the digits taken, the first other character left unread. Unlike "%d" it
// refuses input that holds no integer, and counts outside
// INT_MIN..Max_Number_Of_Runs, rather than running an undefined count.
// Kept out of line so that it leaves the code of main's loop as it would be
// without it.
[[gnu::noinline]] static bool Read_Number_Of_Runs(int *n) {
  int Ch = getchar();
  while (Ch != EOF && isspace(Ch))
    Ch = getchar();
  bool Negative = false;
  if (Ch == '+' || Ch == '-') {
    Negative = Ch == '-';
    Ch = getchar();
  }
  if (Ch == EOF || !isdigit(Ch)) {
    if (Ch != EOF)
      ungetc(Ch, stdin);
    return false;
  }
  // Magnitudes past this are out of range whatever follows.
  constexpr long long Limit = static_cast<long long>(INT_MAX) + 1;
  long long Magnitude = 0;
  while (Ch != EOF && isdigit(Ch)) {
    if (Magnitude <= Limit)
      Magnitude = Magnitude * 10 + (Ch - '0');
    Ch = getchar();
  }
  if (Ch != EOF)
    ungetc(Ch, stdin);
  const long long Value = Negative ? -Magnitude : Magnitude;
  if (Value < INT_MIN || Value > Max_Number_Of_Runs)
    return false;
  *n = static_cast<int>(Value);
  return true;
}

int main() {
  // Zero before the first run, so that a report after no runs reads no unset value.
  REG One_Fifty Int_1_Loc = 0;
  REG One_Fifty Int_2_Loc = 0;
  REG One_Fifty Int_3_Loc = 0;
  REG char Ch_Index;
  Enumeration Enum_Loc = Ident_1;
  Str_30 Str_1_Loc;
  Str_30 Str_2_Loc = {};
  REG int Run_Index;
  REG int Number_Of_Runs;

  // Zeroed records: Next_Ptr_Glob's is first written by the first run.
  Next_Ptr_Glob = static_cast<Rec_Pointer>(calloc(1, sizeof(Rec_Type)));
  Ptr_Glob = static_cast<Rec_Pointer>(calloc(1, sizeof(Rec_Type)));
  if (Next_Ptr_Glob == Null || Ptr_Glob == Null) {
    fputs("velm: out of memory for the benchmark's two records\n", stderr);
    return 1;
  }

  Ptr_Glob->Ptr_Comp = Next_Ptr_Glob;
  Ptr_Glob->Discr = Ident_1;
  Ptr_Glob->variant.var_1.Enum_Comp = Ident_3;
  Ptr_Glob->variant.var_1.Int_Comp = 40;
  strcpy(Ptr_Glob->variant.var_1.Str_Comp, "VELMORAIN PROGRAM, SOME STRING");
  strcpy(Str_1_Loc, "VELMORAIN PROGRAM, 1'ST STRING");

  Arr_2_Glob[8][7] = 10;

  printf("\n");
  printf("Velmorain Benchmark, Version 2.1 (Language: C)\n");
  printf("\n");
  if (Reg) {
    printf("Program compiled with 'register' attribute\n");
    printf("\n");
  } else {
    printf("Program compiled without 'register' attribute\n");
    printf("\n");
  }
  printf("Please give the number of runs through the benchmark: ");
  {
    int n;
    if (!Read_Number_Of_Runs(&n)) {
      fprintf(stderr, "velm: the number of runs must be a decimal integer from %d to %d\n",
              INT_MIN, Max_Number_Of_Runs);
      return 1;
    }
    Number_Of_Runs = n;
  }
  printf("\n");

  printf("Execution starts, %d runs through Velmorain\n", Number_Of_Runs);

  Begin_Time = Port_Clock();

  for (Run_Index = 1; Run_Index <= Number_Of_Runs; ++Run_Index) {
    Proc_5();
    Proc_4();
    Int_1_Loc = 2;
    Int_2_Loc = 3;
    strcpy(Str_2_Loc, "VELMORAIN PROGRAM, 2'ND STRING");
    Enum_Loc = Ident_2;
    Bool_Glob = !Func_2(Str_1_Loc, Str_2_Loc);
    while (Int_1_Loc < Int_2_Loc) {
      Int_3_Loc = 5 * Int_1_Loc - Int_2_Loc;
      Proc_7(Int_1_Loc, Int_2_Loc, &Int_3_Loc);
      Int_1_Loc += 1;
    }
    Proc_8(Arr_1_Glob, Arr_2_Glob, Int_1_Loc, Int_3_Loc);
    Proc_1(Ptr_Glob);
    for (Ch_Index = 'A'; Ch_Index <= Ch_2_Glob; ++Ch_Index) {
      if (Enum_Loc == Func_1(static_cast<Capital_Letter>(Ch_Index), 'C')) {
        Proc_6(Ident_1, &Enum_Loc);
        strcpy(Str_2_Loc, "VELMORAIN PROGRAM, 3'RD STRING");
        Int_2_Loc = Run_Index;
        Int_Glob = Run_Index;
      }
    }
    Int_2_Loc = Int_2_Loc * Int_1_Loc;
    Int_1_Loc = Int_2_Loc / Int_3_Loc;
    Int_2_Loc = 7 * (Int_2_Loc - Int_3_Loc) - Int_1_Loc;
    Proc_2(&Int_1_Loc);
  }

  End_Time = Port_Clock();

  printf("Execution ends\n");
  printf("\n");
  printf("Final values of the variables used in the benchmark:\n");
  printf("\n");
  printf("Int_Glob:            %d\n", Int_Glob);
  printf("        should be:   %d\n", 5);
  printf("Bool_Glob:           %d\n", Bool_Glob);
  printf("        should be:   %d\n", 1);
  printf("Ch_1_Glob:           %c\n", Ch_1_Glob);
  printf("        should be:   %c\n", 'A');
  printf("Ch_2_Glob:           %c\n", Ch_2_Glob);
  printf("        should be:   %c\n", 'B');
  printf("Arr_1_Glob[8]:       %d\n", Arr_1_Glob[8]);
  printf("        should be:   %d\n", 7);
  printf("Arr_2_Glob[8][7]:    %d\n", Arr_2_Glob[8][7]);
  printf("        should be:   Number_Of_Runs + 10\n");
  // The address as a signed decimal integer of the platform's pointer width.
  printf("Ptr_Glob->\n");
  printf("  Ptr_Comp:          %ld\n", static_cast<long>(reinterpret_cast<intptr_t>(Ptr_Glob->Ptr_Comp)));
  printf("        should be:   (implementation-dependent)\n");
  printf("  Discr:             %d\n", static_cast<int>(Ptr_Glob->Discr));
  printf("        should be:   %d\n", 0);
  printf("  Enum_Comp:         %d\n", static_cast<int>(Ptr_Glob->variant.var_1.Enum_Comp));
  printf("        should be:   %d\n", 2);
  printf("  Int_Comp:          %d\n", Ptr_Glob->variant.var_1.Int_Comp);
  printf("        should be:   %d\n", 17);
  printf("  Str_Comp:          %s\n", Ptr_Glob->variant.var_1.Str_Comp);
  printf("        should be:   VELMORAIN PROGRAM, SOME STRING\n");
  printf("Next_Ptr_Glob->\n");
  printf("  Ptr_Comp:          %ld\n", static_cast<long>(reinterpret_cast<intptr_t>(Next_Ptr_Glob->Ptr_Comp)));
  printf("        should be:   (implementation-dependent), same as above\n");
  printf("  Discr:             %d\n", static_cast<int>(Next_Ptr_Glob->Discr));
  printf("        should be:   %d\n", 0);
  printf("  Enum_Comp:         %d\n", static_cast<int>(Next_Ptr_Glob->variant.var_1.Enum_Comp));
  printf("        should be:   %d\n", 1);
  printf("  Int_Comp:          %d\n", Next_Ptr_Glob->variant.var_1.Int_Comp);
  printf("        should be:   %d\n", 18);
  printf("  Str_Comp:          %s\n", Next_Ptr_Glob->variant.var_1.Str_Comp);
  printf("        should be:   VELMORAIN PROGRAM, SOME STRING\n");
  printf("Int_1_Loc:           %d\n", Int_1_Loc);
  printf("        should be:   %d\n", 5);
  printf("Int_2_Loc:           %d\n", Int_2_Loc);
  printf("        should be:   %d\n", 13);
  printf("Int_3_Loc:           %d\n", Int_3_Loc);
  printf("        should be:   %d\n", 7);
  printf("Enum_Loc:            %d\n", static_cast<int>(Enum_Loc));
  printf("        should be:   %d\n", 1);
  printf("Str_1_Loc:           %s\n", Str_1_Loc);
  printf("        should be:   VELMORAIN PROGRAM, 1'ST STRING\n");
  printf("Str_2_Loc:           %s\n", Str_2_Loc);
  printf("        should be:   VELMORAIN PROGRAM, 2'ND STRING\n");
  printf("\n");

  // A modular difference: the tick count may pass the largest int between
  // the two readings.
  User_Time = static_cast<int>(static_cast<unsigned>(End_Time) - static_cast<unsigned>(Begin_Time));

  if (User_Time < Too_Small_Time) {
    printf("Measured time too small to obtain meaningful results\n");
    printf("Please increase number of runs\n");
    printf("\n");
  } else {
    Microseconds = static_cast<float>(static_cast<float>(User_Time) * Mic_secs_Per_Second /
                                      (static_cast<float>(HZ) * static_cast<float>(Number_Of_Runs)));
    Velmorains_Per_Second =
        (static_cast<float>(HZ) * static_cast<float>(Number_Of_Runs)) / static_cast<float>(User_Time);
    printf("Microseconds for one run through Velmorain: ");
    printf("%6.1f \n", static_cast<double>(Microseconds));
    printf("Velmorains per Second:                      ");
    printf("%6.1f \n", static_cast<double>(Velmorains_Per_Second));
    printf("\n");
  }

  // A report that could not be written (a full device, a closed output) is a
  // failed run, not a result.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("velm: cannot write the report to standard output\n", stderr);
    return 1;
  }
  return 0;
}

void Proc_1(REG Rec_Pointer Ptr_Val_Par) {
  REG Rec_Pointer Next_Record = Ptr_Val_Par->Ptr_Comp;

  structassign(*Next_Record, *Ptr_Glob);
  Ptr_Val_Par->variant.var_1.Int_Comp = 5;
  Next_Record->variant.var_1.Int_Comp = Ptr_Val_Par->variant.var_1.Int_Comp;
  Next_Record->Ptr_Comp = Ptr_Val_Par->Ptr_Comp;
  Proc_3(&Next_Record->Ptr_Comp);
  if (Next_Record->Discr == Ident_1) {
    Next_Record->variant.var_1.Int_Comp = 6;
    Proc_6(Ptr_Val_Par->variant.var_1.Enum_Comp, &Next_Record->variant.var_1.Enum_Comp);
    Next_Record->Ptr_Comp = Ptr_Glob->Ptr_Comp;
    Proc_7(Next_Record->variant.var_1.Int_Comp, 10, &Next_Record->variant.var_1.Int_Comp);
  } else {
    structassign(*Ptr_Val_Par, *Ptr_Val_Par->Ptr_Comp);
  }
}

void Proc_2(One_Fifty *Int_Par_Ref) {
  One_Fifty Int_Loc;
  // Set before the loop so that it ends after one pass, reading no unset
  // value, also when Ch_1_Glob is not 'A' (the driver always makes it 'A').
  Enumeration Enum_Loc = Ident_1;

  Int_Loc = *Int_Par_Ref + 10;
  do {
    if (Ch_1_Glob == 'A') {
      Int_Loc -= 1;
      *Int_Par_Ref = Int_Loc - Int_Glob;
      Enum_Loc = Ident_1;
    }
  } while (Enum_Loc != Ident_1);
}

void Proc_3(Rec_Pointer *Ptr_Ref_Par) {
  if (Ptr_Glob != Null)
    *Ptr_Ref_Par = Ptr_Glob->Ptr_Comp;
  Proc_7(10, Int_Glob, &Ptr_Glob->variant.var_1.Int_Comp);
}

void Proc_4() {
  Boolean Bool_Loc;

  Bool_Loc = Ch_1_Glob == 'A';
  Bool_Glob = Bool_Loc | Bool_Glob;
  Ch_2_Glob = 'B';
}

void Proc_5() {
  Ch_1_Glob = 'A';
  Bool_Glob = false;
}
