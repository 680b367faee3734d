# Minimal stand-in for the ORM registry.


class registry:
    pass
