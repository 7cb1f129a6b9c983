// velm: shared declarations of the benchmark's two units.
//
// The widths, ranges and the record layout below fix the work of the measured
// loop and the values of the final report; nothing here has behaviour.
#pragma once

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// What the platform supplies: the processor clock and its tick rate
// (PORT_CLOCK_HZ, Port_Clock), declared by the port of the platform built for.
#include "velm_port.h"

#if !defined(MSC_CLOCK) || MSC_CLOCK != 1
#error "build with MSC_CLOCK=1: the processor clock is the benchmark's only time source"
#endif

static_assert(CHAR_MIN == 0, "plain char must be unsigned: build with -funsigned-char");
static_assert(sizeof(int) == 4 && CHAR_BIT == 8, "the workload is defined on 32-bit int and 8-bit char");

// Ticks per second of the processor clock.
#define HZ PORT_CLOCK_HZ

#define Mic_secs_Per_Second 1000000.0

// Whole-record assignment: every field, the whole variant union included.
#define structassign(d, s) d = s

// The platform's own enumeration width, as a C build would have it
// (one byte on the reference target, an int on Linux hosts).
enum Enumeration { Ident_1, Ident_2, Ident_3, Ident_4, Ident_5 };

// Boolean values are C++'s own true and false, which convert to 1 and 0.
typedef int Boolean;

typedef int One_Thirty;
typedef int One_Fifty;
typedef unsigned char Capital_Letter;
typedef char Str_30[31];
typedef int Arr_1_Dim[50];
typedef int Arr_2_Dim[50][50];

typedef struct record {
  struct record *Ptr_Comp;
  Enumeration Discr;
  union {
    struct {
      Enumeration Enum_Comp;
      int Int_Comp;
      char Str_Comp[31];
    } var_1;
    struct {
      Enumeration E_Comp_2;
      char Str_2_Comp[31];
    } var_2;
    struct {
      char Ch_1_Comp;
      char Ch_2_Comp;
    } var_3;
  } variant;
} Rec_Type, *Rec_Pointer;

inline constexpr Rec_Pointer Null = nullptr;

// Globals, defined in velm_1.
extern Rec_Pointer Ptr_Glob;
extern Rec_Pointer Next_Ptr_Glob;
extern int Int_Glob;
extern Boolean Bool_Glob;
extern char Ch_1_Glob;
extern char Ch_2_Glob;
extern int Arr_1_Glob[50];
extern int Arr_2_Glob[50][50];
extern Boolean Reg;
extern int Begin_Time;
extern int End_Time;
extern int User_Time;
extern float Microseconds;
extern float Velmorains_Per_Second;

// Each routine stays one external function reached by an ordinary call,
// whatever flags the build adds: never expanded in line (noinline), never
// specialised into constant-propagated copies (noclone), and never treated
// as private to the program, which link-time optimisation would otherwise
// do (used). clang has no noclone; it specialises only private functions.
#if defined(__clang__)
#define VELM_ROUTINE [[gnu::noinline, gnu::used]]
#else
#define VELM_ROUTINE [[gnu::noinline, gnu::noclone, gnu::used]]
#endif

// velm_1
VELM_ROUTINE void Proc_1(Rec_Pointer Ptr_Val_Par);
VELM_ROUTINE void Proc_2(One_Fifty *Int_Par_Ref);
VELM_ROUTINE void Proc_3(Rec_Pointer *Ptr_Ref_Par);
VELM_ROUTINE void Proc_4();
VELM_ROUTINE void Proc_5();

// velm_2
VELM_ROUTINE void Proc_6(Enumeration Enum_Val_Par, Enumeration *Enum_Ref_Par);
VELM_ROUTINE void Proc_7(One_Fifty Int_1_Par_Val, One_Fifty Int_2_Par_Val, One_Fifty *Int_Par_Ref);
VELM_ROUTINE void Proc_8(Arr_1_Dim Arr_1_Par_Ref, Arr_2_Dim Arr_2_Par_Ref, int Int_1_Par_Val,
                         int Int_2_Par_Val);
VELM_ROUTINE Enumeration Func_1(Capital_Letter Ch_1_Par_Val, Capital_Letter Ch_2_Par_Val);
VELM_ROUTINE Boolean Func_2(Str_30 Str_1_Par_Ref, Str_30 Str_2_Par_Ref);
VELM_ROUTINE Boolean Func_3(Enumeration Enum_Par_Val);
