"""Fault-table rows of pyravert report: outputs cut short or gone, pages that would replace
what is not a page, links out of DEST, tags that claim huge pages."""
from fault_support import *  # noqa: F401,F403

PENDING = "being built"

ROWS = {
    "report_cut_short": ("report after an output was cut short or deleted, with and without --html", PENDING),
    "page_over_output": ("report --html FILE where FILE is a slide or an output", PENDING),
    "report_links_outside": ("report with links in DEST, or a results file, leading outside DEST", PENDING),
    "report_huge_page": ("report on a small output whose tags claim a huge page", PENDING),
}


class Rows:
    """Row methods: row_ID for each id above."""
