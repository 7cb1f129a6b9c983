"""A build whose objects disagree on the size of an enum is refused: its
link fails, naming the enums, rather than giving an image whose functions
read each other's arguments wrongly. The fixture's one object is built with
int-sized enums (-fno-short-enums), the other as the target's code is.

Usage: enum_size_test.py [unittest options] --build-dir DIR --target TARGET
"""

import subprocess
import sys
import unittest

import velm_program

OPTIONS = {}


class EnumSize(unittest.TestCase):
    def test_objects_of_two_enum_sizes_are_not_linked(self):
        built = subprocess.run(["cmake", "--build", OPTIONS["build_dir"], "--target",
                                OPTIONS["target"]], capture_output=True, text=True,
                               timeout=velm_program.TIMEOUT_SECONDS)
        output = built.stdout + built.stderr
        self.assertNotEqual(built.returncode, 0, output[-2000:])
        # The objects compiled; the link refused them for their enums.
        self.assertRegex(output, r"uses (32-bit|variable-size) enums yet the output is to use "
                                 r"(32-bit|variable-size) enums", output[-2000:])


if __name__ == "__main__":
    OPTIONS["build_dir"] = velm_program.take_option("--build-dir")
    OPTIONS["target"] = velm_program.take_option("--target")
    if not OPTIONS["build_dir"] or not OPTIONS["target"]:
        sys.exit(__doc__.strip().split("\n\n")[-1])
    unittest.main()
