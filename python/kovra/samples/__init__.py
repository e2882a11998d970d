"""Sample runs that execute when imported."""
