"""The workload's facts, in one place for every tool: what one run calls and
how often, who calls whom, how its division reaches the library on a core
without a divide instruction, the values that every report must show, and
the largest run count.

The driver's loop divides one int by another once a run. On a core without
a divide instruction the compiler calls the library's signed division
routine: __aeabi_idiv under the ARM EABI, __divsi3 elsewhere (newlib's
libgcc gives both names one address), or its PLT entry in a dynamically
linked program. No other routine is the workload's division: an unsigned,
64-bit or quotient-and-remainder routine would be other work, and
__aeabi_idivmod itself calls __aeabi_idiv, which would count it twice.
"""

ROUTINES = (
    "Proc_1", "Proc_2", "Proc_3", "Proc_4", "Proc_5", "Proc_6", "Proc_7", "Proc_8",
    "Func_1", "Func_2", "Func_3",
)
# Func_2's call of the platform's string comparison, whatever the library names it.
STRING_COMPARISON = "strcmp"
# The calls that one run makes of each routine and of the string comparison.
CALLS_PER_RUN = {
    "Proc_1": 1, "Proc_2": 1, "Proc_3": 1, "Proc_4": 1, "Proc_5": 1, "Proc_6": 1,
    "Proc_7": 3, "Proc_8": 1, "Func_1": 3, "Func_2": 1, "Func_3": 1, STRING_COMPARISON: 1,
}
# The driver's loop divides once a run: on a core without a divide
# instruction, by a call of the library's signed division routine, which is
# then counted as called once (under this name).
DIVISION = "division"
DIVISION_ROUTINES = ("__divsi3", "__aeabi_idiv")
# Counting reads the same routines' entries.
SIGNED_DIVISION = DIVISION_ROUTINES
# The functions whose own instructions are counted: the routines, the driver
# and the string comparison.
COUNTED = ROUTINES + ("main", STRING_COMPARISON)

# Who calls which routine (and the string comparison, and the division), and
# nothing else among them.
CALLERS = {
    "main": {"Proc_1", "Proc_2", "Proc_4", "Proc_5", "Proc_6", "Proc_7", "Proc_8",
             "Func_1", "Func_2", DIVISION},
    "Proc_1": {"Proc_3", "Proc_6", "Proc_7"},
    "Proc_2": set(),
    "Proc_3": {"Proc_7"},
    "Proc_4": set(),
    "Proc_5": set(),
    "Proc_6": {"Func_3"},
    "Proc_7": set(),
    "Proc_8": set(),
    "Func_1": set(),
    "Func_2": {"Func_1", STRING_COMPARISON},
    "Func_3": set(),
}

# The least that each routine, and the driver's loop, must store to the
# globals, records and arrays that the workload writes: (stores a run, as the
# program runs; store instructions in its code; what they write). No correct
# compiler can drop these stores: what they write is read by the report, by
# another routine, or through a pointer that the routine cannot see past.
# Stores to one stretch of adjacent memory count once, since one instruction
# may cover it (a pair or multiple store, or stores merged into a wider one);
# a record copy that may be left to the library's memcpy counts nothing, and
# neither does a store that a later one may overwrite before anything reads
# it; stores to the stack (the driver's own locals) are not counted. A store
# made in a branch that the runs never take counts in the code, not a run.
STORE_FLOORS = {
    "Proc_1": (3, 3, "Int_Comp of its parameter's record, and the next record before "
                     "calling Proc_3 (the copy of Ptr_Glob's record or, after a library copy, "
                     "its Ptr_Comp) and after calling Proc_6 (its Ptr_Comp from Ptr_Glob's)"),
    "Proc_2": (1, 1, "the value behind its reference"),
    "Proc_3": (1, 1, "the pointer behind its reference, Ptr_Glob being set"),
    "Proc_4": (2, 2, "Bool_Glob and Ch_2_Glob"),
    "Proc_5": (2, 2, "Ch_1_Glob and Bool_Glob"),
    "Proc_6": (1, 1, "the enumeration behind its reference"),
    "Proc_7": (3, 1, "the value behind its reference, at each of its three calls a run"),
    "Proc_8": (5, 5, "Arr_1_Glob's elements 8 and 9 and its element 38, Arr_2_Glob's elements "
                     "[8][7] to [8][9] and its element [28][8], and Int_Glob"),
    "Func_1": (0, 1, "Ch_1_Glob when its characters match, which they never do in a run"),
    "Func_2": (0, 1, "Int_Glob when the first string is the greater, which it never is in a run"),
    "Func_3": (0, 0, "nothing: it only compares"),
    "main": (1, 1, "Bool_Glob from Func_2's result; its other locals are on its stack"),
}

# The program refuses counts that would carry its run counter past the largest int.
MAX_RUNS = 2**31 - 11

# velm's own table of the values that every report must show after one run or
# more: (label, value, the expected line beneath it). The run counter and the
# two addresses are not known in advance: they are checked against the count
# and against each other.
RUN_COUNTER = object()
ADDRESS = object()
SOME = "VELMORAIN PROGRAM, SOME STRING"
EXPECTED_VALUES = (
    ("Int_Glob:", "5", "5"),
    ("Bool_Glob:", "1", "1"),
    ("Ch_1_Glob:", "A", "A"),
    ("Ch_2_Glob:", "B", "B"),
    ("Arr_1_Glob[8]:", "7", "7"),
    ("Arr_2_Glob[8][7]:", RUN_COUNTER, "Number_Of_Runs + 10"),
    ("Ptr_Comp:", ADDRESS, "(implementation-dependent)"),
    ("Discr:", "0", "0"),
    ("Enum_Comp:", "2", "2"),
    ("Int_Comp:", "17", "17"),
    ("Str_Comp:", SOME, SOME),
    ("Ptr_Comp:", ADDRESS, "(implementation-dependent), same as above"),
    ("Discr:", "0", "0"),
    ("Enum_Comp:", "1", "1"),
    ("Int_Comp:", "18", "18"),
    ("Str_Comp:", SOME, SOME),
    ("Int_1_Loc:", "5", "5"),
    ("Int_2_Loc:", "13", "13"),
    ("Int_3_Loc:", "7", "7"),
    ("Enum_Loc:", "1", "1"),
    ("Str_1_Loc:", "VELMORAIN PROGRAM, 1'ST STRING", "VELMORAIN PROGRAM, 1'ST STRING"),
    ("Str_2_Loc:", "VELMORAIN PROGRAM, 2'ND STRING", "VELMORAIN PROGRAM, 2'ND STRING"),
)

# Instructions per run of a plain C build of the same workload at -O2, with
# the same compiler and C library, counted the same way, on the presets
# where one was measured; bench/measure sets each count beside its figure
# and marks one more than PLAIN_C_TOLERANCE away.
PLAIN_C_INSTRUCTIONS = {"host": 224, "host-clang": 240, "arm926": 360, "cortex-m3": 321}
PLAIN_C_TOLERANCE = 0.02
