#!/usr/bin/env python3
"""Reads the PROV-O export printed by provo_sample with a JSON-LD processor
(pyld) and an RDF library (rdflib) and checks the PROV triples it must yield.
"""
import hashlib
import json
import subprocess
import sys

from pyld import jsonld
from rdflib import BNode, ConjunctiveGraph, Graph, Literal, Namespace, URIRef
from rdflib.compare import isomorphic
from rdflib.namespace import RDF, XSD

PROV = Namespace("http://www.w3.org/ns/prov#")
RDFS = Namespace("http://www.w3.org/2000/01/rdf-schema#")
TSMK = Namespace("https://tessmark.example/vocab#")


def braid_iri(content):
    return URIRef("urn:braid:sha256:" + hashlib.sha256(content.encode()).hexdigest())


def main():
    text = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout.decode()
    doc = json.loads(text)

    # JSON-LD processor: expand to RDF as N-Quads, read them with rdflib.
    nquads = jsonld.to_rdf(doc, {"format": "application/n-quads"})
    via_pyld = ConjunctiveGraph()
    via_pyld.parse(data=nquads, format="nquads")
    graph = Graph()
    for s, p, o in via_pyld.triples((None, None, None)):
        graph.add((s, p, o))

    # rdflib's own JSON-LD reader must agree.
    via_rdflib = Graph()
    via_rdflib.parse(data=text, format="json-ld")
    assert isomorphic(graph, via_rdflib), "pyld and rdflib read different graphs"

    parent, child = braid_iri("parent"), braid_iri("child")
    activity = URIRef("urn:activity:uuid:00000000-0000-4000-8000-000000000001")
    alice, bob = URIRef("did:key:alice"), URIRef("did:key:bob")

    expected = [
        (child, RDF.type, PROV.Entity),
        (parent, RDF.type, PROV.Entity),
        (activity, RDF.type, PROV.Activity),
        (child, PROV.wasDerivedFrom, parent),
        (child, PROV.wasAttributedTo, alice),
        (parent, PROV.wasAttributedTo, bob),
        (child, PROV.wasGeneratedBy, activity),
        (activity, PROV.used, parent),
        (child, PROV.generatedAtTime, Literal("2023-11-14T22:13:20.123+00:00", datatype=XSD.dateTime)),
        (parent, PROV.generatedAtTime, Literal("2023-11-14T22:13:20+00:00", datatype=XSD.dateTime)),
        (activity, PROV.startedAtTime, Literal("2023-11-14T22:13:20.000001+00:00", datatype=XSD.dateTime)),
        (activity, PROV.endedAtTime, Literal("2023-11-14T22:13:20.123+00:00", datatype=XSD.dateTime)),
        (child, TSMK.size, Literal(42, datatype=XSD.integer)),
        (child, TSMK.mimeType, Literal("text/markdown")),
        (child, TSMK.dataHash, Literal("sha256:" + hashlib.sha256(b"child").hexdigest())),
        (child, RDFS.label, Literal("Child")),
        (activity, TSMK.activityType, Literal("Transformation")),
        (activity, TSMK.computeUnits, Literal(2.5, datatype=XSD.double)),
    ]
    missing = [t for t in expected if t not in graph]
    for t in missing:
        print("missing triple:", t)

    # The association is a node of its own naming the agent and its role.
    associations = list(graph.objects(activity, PROV.wasAssociatedWith))
    if len(associations) != 1 or not isinstance(associations[0], BNode):
        print("expected one association node, got", associations)
        missing.append("association")
    else:
        a = associations[0]
        if (a, PROV.agent, Literal("did:key:alice")) not in graph or \
           (a, PROV.hadRole, Literal("tsmk:Creator")) not in graph:
            print("association lacks agent or role:", list(graph.predicate_objects(a)))
            missing.append("association members")

    # Every date-time literal is typed and valid.
    for s, p, o in graph:
        if isinstance(o, Literal) and o.datatype == XSD.dateTime and o.value is None:
            print("ill-typed date-time:", o)
            missing.append(o)

    if missing:
        return 1
    print(f"{len(graph)} triples read by pyld and rdflib; all expected PROV triples present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
