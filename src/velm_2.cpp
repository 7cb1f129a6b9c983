// velm_2: Proc_6 to Proc_8 and Func_1 to Func_3.
#include "velm.h"

// The first store and Func_3's answer survive only for Ident_4, since every other case of the
// switch stores again. With Ident_3, Func_3 is true and the switch then turns the stored Ident_3
// into Ident_2.
void Proc_6(Enumeration Enum_Val_Par, Enumeration *Enum_Ref_Par) {
  *Enum_Ref_Par = Enum_Val_Par;
  if (!Func_3(Enum_Val_Par))
    *Enum_Ref_Par = Ident_4;
  switch (Enum_Val_Par) {
  case Ident_1:
    *Enum_Ref_Par = Ident_1;
    break;
  case Ident_2:
    // The one case that depends on a global: Int_Glob 100 gives Ident_4 and 101 gives Ident_1.
    if (Int_Glob > 100)
      *Enum_Ref_Par = Ident_1;
    else
      *Enum_Ref_Par = Ident_4;
    break;
  case Ident_3:
    *Enum_Ref_Par = Ident_2;
    break;
  case Ident_4:
    break;
  case Ident_5:
    *Enum_Ref_Par = Ident_3;
    break;
  }
}

// Stores the two values plus 2, so 2 and 3 give 7. The operands come by value, so Proc_1 can pass
// a field together with its own address.
void Proc_7(One_Fifty Int_1_Par_Val, One_Fifty Int_2_Par_Val, One_Fifty *Int_Par_Ref) {
  One_Fifty Int_Loc;

  Int_Loc = Int_1_Par_Val + 2;
  *Int_Par_Ref = Int_2_Par_Val + Int_Loc;
}

// The subscripts stay inside both arrays only for Int_1_Par_Val from -4 to 14: Int_Loc - 1 must
// reach 0 and Int_Loc + 30 at most 49. The driver passes 3, so Int_Loc is 8.
void Proc_8(Arr_1_Dim Arr_1_Par_Ref, Arr_2_Dim Arr_2_Par_Ref, int Int_1_Par_Val,
            int Int_2_Par_Val) {
  One_Fifty Int_Index;
  One_Fifty Int_Loc;

  Int_Loc = Int_1_Par_Val + 5;
  Arr_1_Par_Ref[Int_Loc] = Int_2_Par_Val;
  Arr_1_Par_Ref[Int_Loc + 1] = Arr_1_Par_Ref[Int_Loc];
  Arr_1_Par_Ref[Int_Loc + 30] = Int_Loc;
  for (Int_Index = Int_Loc; Int_Index <= Int_Loc + 1; ++Int_Index)
    Arr_2_Par_Ref[Int_Loc][Int_Index] = Int_Loc;
  // The one element that adds up over calls; the others are assigned afresh.
  Arr_2_Par_Ref[Int_Loc][Int_Loc - 1] += 1;
  Arr_2_Par_Ref[Int_Loc + 20][Int_Loc] = Arr_1_Par_Ref[Int_Loc];
  Int_Glob = 5;
}

Enumeration Func_1(Capital_Letter Ch_1_Par_Val, Capital_Letter Ch_2_Par_Val) {
  Capital_Letter Ch_1_Loc;
  Capital_Letter Ch_2_Loc;

  Ch_1_Loc = Ch_1_Par_Val;
  Ch_2_Loc = Ch_1_Loc;
  if (Ch_2_Loc != Ch_2_Par_Val)
    return Ident_1;
  // Only a match writes the global, so Func_2 can also change Ch_1_Glob through this call.
  Ch_1_Glob = static_cast<char>(Ch_1_Loc);
  return Ident_2;
}

Boolean Func_2(Str_30 Str_1_Par_Ref, Str_30 Str_2_Par_Ref) {
  One_Thirty Int_Loc;
  // Stays NUL when the compared characters are equal, which the driver's
  // strings never are; the strings' comparison then decides.
  Capital_Letter Ch_Loc = '\0';

  Int_Loc = 2;
  while (Int_Loc <= 2) {
    if (Func_1(static_cast<Capital_Letter>(Str_1_Par_Ref[Int_Loc]),
               static_cast<Capital_Letter>(Str_2_Par_Ref[Int_Loc + 1])) == Ident_1) {
      Ch_Loc = 'A';
      Int_Loc += 1;
    } else {
      // Equal characters would make the same call forever: end the loop.
      break;
    }
  }
  if (Ch_Loc >= 'W' && Ch_Loc < 'Z')
    Int_Loc = 7;
  if (Ch_Loc == 'R')
    return true;
  // Int_Loc is 3 here if the compared characters differed and 2 if they matched, so Int_Glob
  // becomes 10 or 9. When the first string is not greater, Int_Glob keeps its value.
  if (strcmp(Str_1_Par_Ref, Str_2_Par_Ref) > 0) {
    Int_Loc += 7;
    Int_Glob = Int_Loc;
    return true;
  }
  return false;
}

Boolean Func_3(Enumeration Enum_Par_Val) {
  Enumeration Enum_Loc;

  Enum_Loc = Enum_Par_Val;
  if (Enum_Loc == Ident_3)
    return true;
  return false;
}
