"""The commands, a module each, named for the command: velm_board
(tools/velm-board), velm_count, velm_lava, velm_matrix, velm_check_calls,
velm_targets and bench_measure (bench/measure). Each parses its arguments
and calls the layers below; tools/velm-* and bench/measure only call its
main."""
