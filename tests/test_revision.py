import kovra.revision


def test_revision_is_text():
    assert kovra.revision.revision == "172M"
    assert isinstance(kovra.revision.revision, str)
