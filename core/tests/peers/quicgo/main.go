// A small independent QUIC client (quic-go) used by the endpoint tests: it
// pins the host by certificate fingerprint, optionally presents a client
// certificate, exchanges one length-framed message on a bidirectional stream
// and one datagram each way.
package main

import (
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"
	"time"

	"github.com/quic-go/quic-go"
)

func fail(format string, args ...any) {
	fmt.Printf("error: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	addr := flag.String("addr", "", "host:port")
	pin := flag.String("pin", "", "host certificate fingerprint (hex SHA-256 of the DER)")
	alpn := flag.String("alpn", "qvz1", "application protocol to offer")
	certFile := flag.String("cert", "", "client certificate PEM")
	keyFile := flag.String("key", "", "client private key PEM")
	badSig := flag.String("badsig-key", "", "sign the handshake with this other key instead")
	msg := flag.String("msg", "hello from quic-go", "framed message to send")
	flag.Parse()

	conf := &tls.Config{
		InsecureSkipVerify: true, // the host is pinned below
		NextProtos:         []string{*alpn},
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("no host certificate")
			}
			sum := sha256.Sum256(raw[0])
			if !strings.EqualFold(hex.EncodeToString(sum[:]), *pin) {
				return errors.New("host certificate does not match the pin")
			}
			return nil
		},
	}
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fail("client certificate: %v", err)
		}
		if *badSig != "" {
			// Present the certificate but sign with a key that is not its own.
			keyPEM, err := os.ReadFile(*badSig)
			if err != nil {
				fail("read key: %v", err)
			}
			block, _ := pem.Decode(keyPEM)
			if block == nil {
				fail("no PEM key block")
			}
			key, err := x509.ParsePKCS8PrivateKey(block.Bytes)
			if err != nil {
				fail("parse key: %v", err)
			}
			cert.PrivateKey = key
		}
		conf.Certificates = []tls.Certificate{cert}
	}

	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddr(ctx, *addr, conf, &quic.Config{EnableDatagrams: true})
	if err != nil {
		fail("handshake: %v", err)
	}
	fmt.Println("handshake ok")

	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open stream: %v", err)
	}
	frame := make([]byte, 2+len(*msg))
	binary.LittleEndian.PutUint16(frame, uint16(len(*msg)))
	copy(frame[2:], *msg)
	if _, err := stream.Write(frame); err != nil {
		fail("write: %v", err)
	}
	var lenBuf [2]byte
	if _, err := io.ReadFull(stream, lenBuf[:]); err != nil {
		fail("read length: %v", err)
	}
	body := make([]byte, binary.LittleEndian.Uint16(lenBuf[:]))
	if _, err := io.ReadFull(stream, body); err != nil {
		fail("read body: %v", err)
	}
	fmt.Printf("reply: %s\n", body)

	if err := conn.SendDatagram([]byte("datagram from quic-go")); err != nil {
		fail("send datagram: %v", err)
	}
	d, err := conn.ReceiveDatagram(ctx)
	if err != nil {
		fail("receive datagram: %v", err)
	}
	fmt.Printf("datagram: %s\n", d)
	conn.CloseWithError(0, "done")
}
