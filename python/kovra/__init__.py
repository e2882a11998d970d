"""kovra: electronic-structure and quantum-transport calculations.

This tree holds the transport layer and the data-file modules as compiled extension
modules, with small stand-ins for the parts of the surrounding package they call.

Package switches, copied into a module when it loads:

debug
    Extra checks and output.
dry_run
    Set up a calculation, report it and stop before the expensive part.
parsize_domain
    Requested domain decomposition (None: chosen automatically).
"""

debug = False
dry_run = False
parsize_domain = None
