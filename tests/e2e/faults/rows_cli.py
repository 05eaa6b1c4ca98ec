"""Fault-table rows of the command line: names that are not UTF-8 in its results, interrupts,
the results file's cost per slide."""
from fault_support import *  # noqa: F401,F403

PENDING = "being built"

ROWS = {
    "latin1_name": ("a slide name in ISO-8859-1 in a batch of three", PENDING),
    "interrupt": ("SIGINT and SIGTERM during a conversion; a second SIGINT", PENDING),
    "results_cost": ("the results file costs the same per slide at 10 and at many slides", PENDING),
}


class Rows:
    """Row methods: row_ID for each id above."""
