#!/usr/bin/env python3
"""Reads the two PROV-O documents that provo_http_sample fetched from the
service over HTTP with a JSON-LD processor (pyld) and an RDF library
(rdflib) and checks the PROV triples a consumer expects, and that the
private braid is in neither.
"""
import json
import subprocess
import sys

from pyld import jsonld
from rdflib import ConjunctiveGraph, Graph, Namespace, URIRef
from rdflib.compare import isomorphic
from rdflib.namespace import RDF

PROV = Namespace("http://www.w3.org/ns/prov#")


def read(doc):
    nquads = jsonld.to_rdf(doc, {"format": "application/n-quads"})
    via_pyld = ConjunctiveGraph()
    via_pyld.parse(data=nquads, format="nquads")
    graph = Graph()
    for t in via_pyld.triples((None, None, None)):
        graph.add(t)
    via_rdflib = Graph()
    via_rdflib.parse(data=json.dumps(doc), format="json-ld")
    assert isomorphic(graph, via_rdflib), "pyld and rdflib read different graphs"
    return graph


def main():
    text = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout.decode()
    rest, rpc = json.loads(text)
    child, parent = URIRef("urn:braid:sha256:child"), URIRef("urn:braid:sha256:parent")
    secret = URIRef("urn:braid:sha256:secret")
    failures = []
    for name, doc in (("REST", rest), ("JSON-RPC", rpc)):
        graph = read(doc)
        expected = [
            (child, RDF.type, PROV.Entity),
            (parent, RDF.type, PROV.Entity),
            (child, PROV.wasDerivedFrom, parent),
            (child, PROV.wasAttributedTo, URIRef("did:key:alice")),
            (parent, PROV.wasAttributedTo, URIRef("did:key:bob")),
        ]
        for t in expected:
            if t not in graph:
                failures.append(f"{name}: missing triple {t}")
        activities = list(graph.objects(child, PROV.wasGeneratedBy))
        if len(activities) != 1 or (activities[0], RDF.type, PROV.Activity) not in graph:
            failures.append(f"{name}: child has no generating activity node: {activities}")
        if (secret, RDF.type, PROV.Entity) in graph:
            failures.append(f"{name}: the private braid was exported")
    for f in failures:
        print(f)
    if failures:
        return 1
    print("REST and JSON-RPC PROV-O documents read by pyld and rdflib; expected triples present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
