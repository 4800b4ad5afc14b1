import os, sys; sys.path.insert(0, os.path.dirname(__file__))

import pytest

from reference import NAMES


@pytest.fixture(params=NAMES)
def name(request):
    """Runs a test once for each of the module's two functions."""
    return request.param
