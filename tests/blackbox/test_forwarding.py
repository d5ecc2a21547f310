"""Hosts of forwarding domains, and the conversion of their target to ASCII."""

import pytest

from server_wide import SERVER_WIDE, TRACE_REFUSAL, UNSETTLED, assert_reported, host_of, write

STANDARD = (
    "<VirtualHost 192.0.2.10:80>\n"
    "\tServerName   forward.test\n"
    "\tServerAlias  www.forward.test\n"
    "{aliases}{trace}"
    '\tServerAdmin  "owner@example.test"\n'
    '\tRedirectPermanent / "{url}"\n'
    "</VirtualHost>\n"
)

FRAME = (
    "<VirtualHost 192.0.2.10:80>\n"
    "\tServerName   forward.test\n"
    "\tServerAlias  www.forward.test\n"
    "{aliases}{trace}"
    '\tServerAdmin  "owner@example.test"\n'
    "\tDocumentRoot /srv/kiv/vhosts/forward.test/httpdocs\n"
    "\t<IfModule mod_ssl.c>\n"
    "\t\tSSLEngine off\n"
    "\t</IfModule>\n"
    "</VirtualHost>\n"
)

BOTH_KINDS = pytest.mark.parametrize("kind, template", [("std_fwd", STANDARD), ("frm_fwd", FRAME)])

URL = "http://target.example/"


def standard(url):
    return STANDARD.format(aliases="", trace="", url=url)


def forwarded_to(panel, redirect):
    """The host of a domain with standard forwarding to that target."""
    panel.forwarding("forward.test", redirect)
    return host_of(write(panel), "forward.test")


def assert_kept_with_report(panel, redirect, message, url):
    """The target cannot be converted: the report says why, the host has the target as stored."""
    panel.forwarding("forward.test", redirect)
    assert_reported(panel.run(*SERVER_WIDE), 0, (message, UNSETTLED))
    assert host_of(panel.server_file(), "forward.test") == standard(url)


# The hosts

@BOTH_KINDS
def test_whole_host(panel, kind, template):
    panel.forwarding("forward.test", URL, kind)
    text = write(panel)
    assert text.endswith("\n</IfModule>\n\n" + template.format(aliases="", trace="", url=URL) + "\n")


def test_only_the_frame_host_switches_ssl_off(panel):
    panel.forwarding("standard.test", URL, "std_fwd")
    panel.forwarding("frame.test", URL, "frm_fwd")
    text = write(panel)
    assert "SSL" not in host_of(text, "standard.test")
    assert "\t\tSSLEngine off\n" in host_of(text, "frame.test")


def test_frame_host_does_not_mention_the_target(panel):
    panel.forwarding("forward.test", URL, "frm_fwd")
    assert "target.example" not in write(panel)


def test_forwarding_hosts_are_written_for_port_80_only(panel):
    panel.forwarding("standard.test", URL, "std_fwd")
    panel.forwarding("frame.test", URL, "frm_fwd")
    text = write(panel)
    assert text.count("standard.test\n") == 2
    assert text.count("ServerName   frame.test\n") == 1


def test_internationalised_domain_is_written_in_ascii_everywhere(panel):
    panel.forwarding("bücher.test", URL, "frm_fwd", email=None)
    assert host_of(write(panel), "xn--bcher-kva.test") == (
        "<VirtualHost 192.0.2.10:80>\n"
        "\tServerName   xn--bcher-kva.test\n"
        "\tServerAlias  www.xn--bcher-kva.test\n"
        "\tDocumentRoot /srv/kiv/vhosts/xn--bcher-kva.test/httpdocs\n"
        "\t<IfModule mod_ssl.c>\n"
        "\t\tSSLEngine off\n"
        "\t</IfModule>\n"
        "</VirtualHost>\n"
    )


def test_each_host_uses_the_address_of_its_own_forwarding_row(panel):
    panel.forwarding("first.test", URL, ip="192.0.2.10")
    panel.forwarding("second.test", URL, ip="192.0.2.11")
    text = write(panel)
    assert host_of(text, "first.test").startswith("<VirtualHost 192.0.2.10:80>\n")
    assert host_of(text, "second.test").startswith("<VirtualHost 192.0.2.11:80>\n")


@pytest.mark.parametrize("email", [None, ""])
@BOTH_KINDS
def test_client_without_an_address_gives_no_server_admin(panel, kind, template, email):
    panel.forwarding("forward.test", URL, kind, email=email)
    text = template.format(aliases="", trace="", url=URL).replace('\tServerAdmin  "owner@example.test"\n', "")
    assert host_of(write(panel), "forward.test") == text


# Aliases

@BOTH_KINDS
def test_two_aliases_give_four_lines_after_the_domains_own_two(panel, kind, template):
    panel.forwarding("forward.test", URL, kind)
    panel.alias("forward.test", "a.test")
    panel.alias("forward.test", "b.test")
    aliases = ("\tServerAlias  a.test\n"
               "\tServerAlias  www.a.test\n"
               "\tServerAlias  b.test\n"
               "\tServerAlias  www.b.test\n")
    assert host_of(write(panel), "forward.test") == template.format(aliases=aliases, trace="", url=URL)


@pytest.mark.parametrize("columns", [{"status": "1"}, {"status": ""}, {"status": "00"}, {"web": "false"}, {"web": ""},
                                     {"web": "tru"}])
@BOTH_KINDS
def test_alias_that_is_off_or_not_for_the_web_is_not_listed(panel, kind, template, columns):
    panel.forwarding("forward.test", URL, kind)
    panel.alias("forward.test", "off.test", **columns)
    assert host_of(write(panel), "forward.test") == template.format(aliases="", trace="", url=URL)


@BOTH_KINDS
def test_aliases_are_written_as_stored(panel, kind, template):
    panel.forwarding("forward.test", URL, kind)
    panel.alias("forward.test", "BÜCHER.test")
    panel.alias("forward.test", "www.a.test")
    aliases = ("\tServerAlias  BÜCHER.test\n\tServerAlias  www.BÜCHER.test\n"
               "\tServerAlias  www.a.test\n\tServerAlias  www.www.a.test\n")
    assert host_of(write(panel), "forward.test") == template.format(aliases=aliases, trace="", url=URL)


def test_aliases_of_another_domain_are_not_listed(panel):
    panel.forwarding("forward.test", URL)
    panel.alias(panel.forwarding("other.test", URL), "alias.test")
    text = write(panel)
    assert "alias.test" not in host_of(text, "forward.test")
    assert "\tServerAlias  alias.test\n" in host_of(text, "other.test")


@BOTH_KINDS
def test_aliases_are_asked_for_once_per_host(panel, kind, template):
    domain = panel.forwarding("forward.test", URL, kind)
    with panel.statements() as statements:
        write(panel)
    assert [text for text in statements if "domainaliases" in text] == [
        f"select name \t\t\t\tfrom domainaliases where status='0' and web='true' and dom_id='{int(domain)}'"]


# TRACE

@pytest.mark.parametrize("email", ["owner@example.test", None])
@BOTH_KINDS
def test_on_apache_2_0_54_trace_is_refused_between_the_aliases_and_server_admin(panel, kind, template, email):
    panel.apache("2.0.54")
    panel.forwarding("forward.test", URL, kind, email=email)
    panel.alias("forward.test", "a.test")
    aliases = "\tServerAlias  a.test\n\tServerAlias  www.a.test\n"
    text = template.format(aliases=aliases, trace=TRACE_REFUSAL, url=URL)
    if email is None:
        text = text.replace('\tServerAdmin  "owner@example.test"\n', "")
    assert host_of(write(panel), "forward.test") == text


@pytest.mark.parametrize("version", ["2.0.55", "2.2.3", "2.2.54"])
@BOTH_KINDS
def test_newer_apaches_get_no_rewrite_rule(panel, kind, template, version):
    panel.apache(version)
    panel.forwarding("forward.test", URL, kind)
    assert host_of(write(panel), "forward.test") == template.format(aliases="", trace="", url=URL)


# Targets: the scheme

@pytest.mark.parametrize("url", ["ftp://files.test/pub", "http://shop.test", "https://shop.test/path?q=1#top",
                                 "http://user:secret@shop.test:8080/"])
def test_target_with_a_known_scheme_is_written_unchanged(panel, url):
    assert forwarded_to(panel, url) == standard(url)


@pytest.mark.parametrize("redirect", ["files.test", "shop.test/path", "shop.test:8080/", "user@shop.test"])
def test_target_without_a_scheme_gets_http(panel, redirect):
    assert forwarded_to(panel, redirect) == standard(f"http://{redirect}")


@pytest.mark.parametrize("redirect", ["HTTP://shop.test", "Https://shop.test/", "gopher://shop.test", "ftps://shop.test",
                                      "http:/shop.test"])
def test_target_with_any_other_scheme_gets_a_second_one_in_front(panel, redirect):
    assert forwarded_to(panel, redirect) == standard(f"http://{redirect}")


def test_empty_target_redirects_to_nothing_with_a_report(panel):
    assert_kept_with_report(panel, "", "regexec() failed: No match", "http://")


def test_overlong_target_is_cut_at_4095_characters(panel):
    panel.sql("ALTER TABLE forwarding MODIFY redirect TEXT")
    panel.forwarding("long.test", "http://files.test/" + "a" * 5000)
    panel.forwarding("long-without-scheme.test", "files.test/" + "a" * 5000)
    text = write(panel)
    for name in ("long.test", "long-without-scheme.test"):
        url = "http://files.test/".ljust(4095, "a")
        assert f'\tRedirectPermanent / "{url}"\n' in host_of(text, name)


# Targets: the host in ASCII

@pytest.mark.parametrize("redirect, url", [
    ("http://user@bücher.example/path?q=1", "http://user@xn--bcher-kva.example/path?q=1"),
    ("bücher.example:8080/x", "http://xn--bcher-kva.example:8080/x"),
    ("bücher.example", "http://xn--bcher-kva.example"),
    ("https://www.bücher.example:8443", "https://www.xn--bcher-kva.example:8443"),
    ("ftp://bücher.example/", "ftp://xn--bcher-kva.example/"),
    ("http://BÜCHER.example/", "http://xn--bcher-kva.example/"),
])
def test_internationalised_host_of_the_target_is_converted(panel, redirect, url):
    assert forwarded_to(panel, redirect) == standard(url)


@pytest.mark.parametrize("redirect, url", [
    ("http://shop.test/bücher?ü=ß#ö", "http://shop.test/bücher?ü=ß#ö"),
    ("http://bücher.example/bücher", "http://xn--bcher-kva.example/bücher"),
    ("http://jürgen@bücher.example/", "http://jürgen@xn--bcher-kva.example/"),
])
def test_only_the_host_of_the_target_is_converted(panel, redirect, url):
    assert forwarded_to(panel, redirect) == standard(url)


def test_ascii_host_keeps_its_spelling(panel):
    assert forwarded_to(panel, "http://Shop.TEST/Path") == standard("http://Shop.TEST/Path")


def test_every_domain_gets_its_own_target(panel):
    panel.forwarding("first.test", "http://bücher.example/")
    panel.forwarding("second.test", "http://käse.example/")
    text = write(panel)
    assert '"http://xn--bcher-kva.example/"' in host_of(text, "first.test")
    assert '"http://xn--kse-qla.example/"' in host_of(text, "second.test")


@pytest.mark.parametrize("host, reason", [
    ("a" * 64 + ".test", "Invalid length"),
    ("ü" * 60 + ".test", "Punycode error"),
    ("shop..test", "Invalid length"),
    ("xn--ü.test", "ACE prefix found"),
    ("ש-a.test", "Stringprep error"),
    ("\u0221.test", "Stringprep error"),
])
def test_target_that_cannot_be_converted_is_kept_as_stored_with_a_report(panel, host, reason):
    url = f"http://user@{host}:80/path"
    assert_kept_with_report(panel, url, f"idn_toascii() failed: {reason}", url)


def test_label_of_63_characters_is_not_too_long(panel):
    url = "http://" + "a" * 63 + ".test/"
    assert forwarded_to(panel, url) == standard(url)


@pytest.mark.parametrize("redirect", ["/path", ":8080/", "//shop.test/"])
def test_target_without_a_host_is_kept_as_stored_with_a_report(panel, redirect):
    assert_kept_with_report(panel, redirect, "regexec() failed: No match", f"http://{redirect}")


def test_target_that_is_not_utf_8_is_kept_byte_by_byte_with_a_report(panel):
    panel.sql("ALTER TABLE forwarding MODIFY redirect VARBINARY(1024)")
    panel.forwarding("forward.test", b"http://b\xfccher.example/")
    assert_reported(panel.run(*SERVER_WIDE), 0, ("idn_toascii() failed: Iconv error", UNSETTLED))
    # Bytes that are no UTF-8 come back as surrogates.
    assert host_of(panel.server_file(), "forward.test") == standard("http://b\udcfccher.example/")


def test_frame_target_that_cannot_be_converted_is_reported_too(panel):
    panel.forwarding("forward.test", "http://shop..test/", "frm_fwd")
    assert_reported(panel.run(*SERVER_WIDE), 0, ("idn_toascii() failed: Invalid length", UNSETTLED))
    assert host_of(panel.server_file(), "forward.test") == FRAME.format(aliases="", trace="")
